// Serving remote receivers: one incoming transfer stream finds its upload, checks the
// capability and gets the upload's bytes as they arrive: a plain body, a chunked body read
// from the growing cache file (a streaming package), or a chunked body from a live pipe.

#include "src/agent/local_agent.hpp"
#include "src/peer/routes.hpp"
#include "src/peer/transfer_request.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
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

// What a waiting sender learns under the upload's lock.
struct progress {
    int64_t contiguous = 0;
    std::string failed;
    int64_t wireSize = 0;
    bool finalized = false;
};

// Waits until bytes beyond `position` are there, the upload failed, or it is finalized.
progress waitForBytes(localUpload& upload, int64_t position) {
    std::unique_lock lock(upload.mu);
    upload.changed.wait(lock, [&] {
        return position < upload.contiguousBytes() || !upload.failed.empty() || upload.finalized;
    });
    return {upload.contiguousBytes(), upload.failed, upload.wireSize, upload.finalized};
}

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
    std::vector<uint8_t> buffer(peerCopyBufferSize);
    const std::string& code = snapshot.Code;
    int64_t position = 0;

    if (streaming) {
        for (;;) {
            progress now = waitForBytes(*upload, position);
            if (!now.failed.empty()) {
                logf("[{}] streaming package failed: {}", code, now.failed);
                stream.reset();
                return;
            }
            if (position < now.contiguous) {
                const auto want = static_cast<size_t>(
                    std::min<int64_t>(now.contiguous - position, static_cast<int64_t>(peerCopyBufferSize)));
                auto got = file.readAt({buffer.data(), want}, position);
                if (!got) {
                    stream.reset();
                    return;
                }
                if (*got == 0) {
                    // Recorded bytes the file does not hold: it was cut behind our back.
                    stream.reset();
                    return;
                }
                if (wire::writeDataChunk(stream, bytes(buffer, *got))) return;
                position += static_cast<int64_t>(*got);
                continue;
            }
            if (now.finalized && position >= now.wireSize) {
                if (wire::writeDataChunk(stream, {})) return;
                std::string digest;
                {
                    std::lock_guard lock(upload->mu);
                    digest = upload->meta.SHA256;
                }
                wire::streamComplete complete;
                complete.SHA256 = digest;
                if (wire::writeFrame(stream, complete)) return;
                logf("[{}] streamed {} package bytes via {} at {:.2f} MB/s", code, position,
                     routeName(stream), megabytesPerSecond(position, clock::now() - start));
                return;
            }
            if (now.finalized) {
                // Finalized short of bytes it recorded cannot happen; never wait forever on it.
                stream.reset();
                return;
            }
        }
    }

    const int64_t size = snapshot.Size;
    while (position < size) {
        progress now = waitForBytes(*upload, position);
        if (!now.failed.empty()) {
            logf("[{}] upload failed during peer transfer: {}", code, now.failed);
            stream.reset();
            return;
        }
        const int64_t limit = std::min(size, now.contiguous);
        if (position < limit) {
            const auto want = static_cast<size_t>(
                std::min<int64_t>(limit - position, static_cast<int64_t>(peerCopyBufferSize)));
            auto got = file.readAt({buffer.data(), want}, position);
            if (!got) {
                logf("[{}] growing file read failed: {}", code, got.err().text());
                stream.reset();
                return;
            }
            if (*got == 0) {
                logf("[{}] growing file read failed: {}", code, "unexpected EOF");
                stream.reset();
                return;
            }
            ioResult put = stream.write(bytes(buffer, *got));
            if (put.err || put.count < *got) {
                logf("[{}] peer transfer failed: {}", code, put.err ? put.err.text() : "<nil>");
                return;
            }
            position += static_cast<int64_t>(*got);
            continue;
        }
        if (now.finalized) break;
        // Finalized or not, bytes at `position` are not there yet: the next wait sleeps until
        // a part records more.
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
