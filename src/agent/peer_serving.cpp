// Serving remote receivers: one incoming transfer stream finds its upload, checks the
// capability and gets the upload's bytes as they arrive: a plain body, a chunked body read
// from the growing cache file (a streaming package), or a chunked body from a live pipe.

#include "src/agent/local_agent.hpp"
#include "src/peer/routes.hpp"
#include "src/peer/transfer_request.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "src/sync/read_ahead_reader.hpp"
#include "src/util/console.hpp"
#include "src/util/constant_time.hpp"
#include "src/util/log.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

namespace moravine {

namespace {

constexpr size_t peerCopyBufferSize = 4194304;

using clock = std::chrono::steady_clock;

wire::streamResponse refusal(std::string text) {
    wire::streamResponse response;
    response.Error = std::move(text);
    return response;
}

wire::streamResponse acceptance(const transfer& snapshot, bool streaming) {
    wire::streamResponse response;
    response.OK = true;
    response.Name = snapshot.Name;
    response.Size = snapshot.Size;
    response.SHA256 = snapshot.SHA256;
    response.Encoding = snapshot.Encoding;
    response.OriginalSize = snapshot.OriginalSize;
    response.Streaming = streaming;
    return response;
}

// The cache file from its start as serving reads it: a read waits (on `changed`) until the
// upload has recorded bytes at the position contiguously, then reads them; the data ends
// with the finalization, at the finalized size. How it ended is kept for the log line, and stop() wakes a
// wait.
class growingCacheFile final : public byteReader {
public:
    enum class endKind { none, uploadFailed, readFailed, finalized, stopped };

    growingCacheFile(localUpload& upload, fileHandle& file) : upload_(upload), file_(file) {}

    ioResult read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        for (;;) {
            int64_t readable = 0;
            std::string failed;
            bool finalized = false;
            {
                std::unique_lock lock(upload_.mu);
                upload_.changed.wait(lock, [&] {
                    return stopped_ || position_ < upload_.readableBytes() || !upload_.failed.empty() ||
                           upload_.finalized;
                });
                if (stopped_) return end(endKind::stopped, error("serving stopped"));
                readable = upload_.readableBytes();
                failed = upload_.failed;
                finalized = upload_.finalized;
                wireSize_ = upload_.wireSize;
            }
            if (!failed.empty()) return end(endKind::uploadFailed, error(failed));
            if (position_ < readable) {
                const auto want = static_cast<size_t>(
                    std::min<int64_t>(readable - position_, static_cast<int64_t>(buffer.size())));
                auto got = file_.readAt(buffer.first(want), position_);
                if (!got) return end(endKind::readFailed, got.err());
                // Recorded bytes the file does not hold: it was cut behind our back.
                if (*got == 0) return end(endKind::readFailed, unexpectedEnd());
                position_ += static_cast<int64_t>(*got);
                return {*got, {}};
            }
            if (finalized) return end(endKind::finalized, endOfData());
        }
    }

    // Wakes a read that waits for the uploader; it and every later read fail.
    void stop() {
        std::lock_guard lock(upload_.mu);
        stopped_ = true;
        upload_.changed.notify_all();
    }

    // Read by the consumer only after the read-ahead handed it the end or the error.
    endKind ending() const { return ending_; }
    int64_t wireSizeAtEnd() const { return wireSize_; }

private:
    ioResult end(endKind why, error err) {
        ending_ = why;
        return {0, std::move(err)};
    }

    localUpload& upload_;
    fileHandle& file_;
    int64_t position_ = 0;
    bool stopped_ = false;  // under upload_.mu
    endKind ending_ = endKind::none;
    int64_t wireSize_ = 0;
};

// Waits for the finalization (or a failure); the digest then, empty on failure.
std::string waitForDigest(localUpload& upload) {
    std::unique_lock lock(upload.mu);
    upload.changed.wait(lock, [&] { return upload.finalized || !upload.failed.empty(); });
    if (!upload.failed.empty() || upload.meta.SHA256.size() != 64) return {};
    return upload.meta.SHA256;
}

std::span<const uint8_t> bytes(const std::vector<uint8_t>& buffer, size_t n) {
    return {buffer.data(), n};
}

}  // namespace

void localAgent::handlePeerStream(peerStream stream) {
    wire::streamRequest request;
    if (readTransferRequest(stream, request, agentStreamDeadline)) {
        stream.reset();
        return;
    }
    auto upload = findUpload(request.Code);
    if (!upload) {
        wire::writeFrame(stream, refusal("transfer is not on this device"));
        stream.close();
        return;
    }
    transfer snapshot;
    bool streaming = false;
    bool live = false;
    {
        std::unique_lock lock(upload->mu);
        if (!constantTimeEqual(request.Capability, upload->meta.Capability)) {
            lock.unlock();
            wire::writeFrame(stream, refusal("invalid transfer permission"));
            stream.close();
            return;
        }
        upload->changed.wait(
            lock, [&] { return upload->streaming || upload->sizeKnown || !upload->failed.empty(); });
        if (!upload->failed.empty()) {
            std::string failed = upload->failed;
            lock.unlock();
            wire::writeFrame(stream, refusal(failed));
            stream.close();
            return;
        }
        snapshot = upload->meta;
        snapshot.Size = upload->wireSize;
        streaming = upload->streaming;
        live = upload->live;
    }
    if (live) {
        serveLive(stream, upload, snapshot);
    } else {
        serveFile(stream, upload, snapshot, streaming);
    }
    stream.close();
}

void localAgent::serveLive(peerStream& stream, const std::shared_ptr<localUpload>& upload,
                           const transfer& snapshot) {
    auto taken = upload->takeLiveReader();
    if (!taken) {
        wire::writeFrame(stream, refusal(taken.err().text()));
        return;
    }
    std::shared_ptr<pipeReader> pipe = *taken;
    // Whatever happens below, the uploader's pending write must not wait for a reader that
    // is gone; a close with an error wins over this one, since only the first close counts.
    struct closeOnReturn {
        std::shared_ptr<pipeReader> pipe;
        ~closeOnReturn() { pipe->close(); }
    } closer{pipe};

    if (auto err = wire::writeFrame(stream, acceptance(snapshot, true))) {
        pipe->close(err);
        return;
    }
    const auto start = clock::now();
    std::vector<uint8_t> buffer(peerCopyBufferSize);
    int64_t sent = 0;
    for (;;) {
        ioResult got = pipe->read(buffer);
        if (got.count > 0) {
            if (auto err = wire::writeDataChunk(stream, bytes(buffer, got.count))) {
                pipe->close(err);
                return;
            }
            sent += static_cast<int64_t>(got.count);
        }
        if (got.err) {
            if (isEndOfData(got.err)) break;
            stream.reset();
            return;
        }
    }
    if (wire::writeDataChunk(stream, {})) return;
    std::string digest = waitForDigest(*upload);
    if (digest.empty()) {
        stream.reset();
        return;
    }
    wire::streamComplete complete;
    complete.SHA256 = digest;
    if (wire::writeFrame(stream, complete)) return;
    logf("[{}] live-streamed {} bytes via {} at {:.2f} MB/s", snapshot.Code, sent, routeName(stream),
         megabytesPerSecond(sent, clock::now() - start));
}

void localAgent::serveFile(peerStream& stream, const std::shared_ptr<localUpload>& upload,
                           const transfer& snapshot, bool streaming) {
    std::filesystem::path path;
    {
        std::lock_guard lock(upload->mu);
        path = upload->path;
    }
    auto opened = fileHandle::open(path, O_RDONLY);
    if (!opened) {
        wire::writeFrame(stream, refusal(opened.err().text()));
        return;
    }
    fileHandle file = std::move(*opened);
    if (wire::writeFrame(stream, acceptance(snapshot, streaming))) return;
    const auto start = clock::now();
    const std::string& code = snapshot.Code;
    // The file is read a piece ahead on a thread of its own, so a cold cache file or a wait
    // for the uploader overlaps the previous piece's way out. A plain body is read up to its
    // wire size and no further.
    growingCacheFile source(*upload, file);
    readAheadReader::options pieces;
    pieces.pieceSize = peerCopyBufferSize;
    pieces.pieces = 2;
    if (!streaming) pieces.limit = snapshot.Size;
    pieces.interrupt = [&source] { source.stop(); };
    readAheadReader ahead(source, std::move(pieces));
    int64_t position = 0;

    if (streaming) {
        for (;;) {
            readAheadReader::piece got = ahead.lend();
            if (!got.bytes.empty()) {
                if (wire::writeDataChunk(stream, got.bytes)) return;
                position += static_cast<int64_t>(got.bytes.size());
            }
            if (isEndOfData(got.err)) break;
            if (got.err) {
                if (source.ending() == growingCacheFile::endKind::uploadFailed)
                    logf("[{}] streaming package failed: {}", code, got.err.text());
                stream.reset();
                return;
            }
        }
        // Finalized short of bytes it recorded cannot happen; never wait forever on it.
        if (position < source.wireSizeAtEnd()) {
            stream.reset();
            return;
        }
        if (wire::writeDataChunk(stream, {})) return;
        std::string digest;
        {
            std::lock_guard lock(upload->mu);
            digest = upload->meta.SHA256;
        }
        wire::streamComplete complete;
        complete.SHA256 = digest;
        if (wire::writeFrame(stream, complete)) return;
        logf("[{}] streamed {} package bytes via {} at {:.2f} MB/s", code, position, routeName(stream),
             megabytesPerSecond(position, clock::now() - start));
        return;
    }

    const int64_t size = snapshot.Size;
    for (;;) {
        readAheadReader::piece got = ahead.lend();
        if (!got.bytes.empty()) {
            ioResult put = stream.write(got.bytes);
            if (put.err || put.count < got.bytes.size()) {
                logf("[{}] peer transfer failed: {}", code, put.err ? put.err.text() : "<nil>");
                return;
            }
            position += static_cast<int64_t>(got.bytes.size());
        }
        if (isEndOfData(got.err)) break;
        if (got.err) {
            if (source.ending() == growingCacheFile::endKind::uploadFailed) {
                logf("[{}] upload failed during peer transfer: {}", code, got.err.text());
            } else {
                logf("[{}] growing file read failed: {}", code, got.err.text());
            }
            stream.reset();
            return;
        }
    }
    if (position == size) {
        std::string digest = waitForDigest(*upload);
        if (digest.empty()) {
            stream.reset();
            return;
        }
        wire::streamComplete complete;
        complete.SHA256 = digest;
        if (wire::writeFrame(stream, complete)) return;
        logf("[{}] sent {} bytes via {} at {:.2f} MB/s", code, position, routeName(stream),
             megabytesPerSecond(position, clock::now() - start));
        return;
    }
    logf("[{}] peer transfer ended early: {} of {}", code, position, size);
    stream.reset();
}

}  // namespace moravine
