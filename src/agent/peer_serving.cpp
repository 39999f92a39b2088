/*
 * Answers a receiver that opened a stream to this agent: it reads the request, finds the upload by
 * its code, checks the capability, waits until the size is known or need not be, and then sends
 * the body through serve. A live upload is sent from its pipe, any other from its cache file,
 * which may still be growing. Requests turned down get a frame with the reason and a normal close.
 * A body or digest that fails midway resets the stream instead, so that the receiver does not take
 * a cut body for a whole one.
 */
#include "src/agent/peer_serving.hpp"

#include "src/agent/local_agent.hpp"
#include "src/agent/local_upload_reader.hpp"
#include "src/peer/routes.hpp"
#include "src/peer/transfer_request.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/messages.hpp"
#include "src/transfer/serve.hpp"
#include "src/util/console.hpp"
#include "src/util/log.hpp"

#include <fcntl.h>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// 4 * 1024 * 1024 bytes, the piece size for live and cached bodies alike.
constexpr size_t peerCopyBufferSize = 4194304;

wire::streamResponse refusal(std::string text) {
    wire::streamResponse response;
    response.Error = std::move(text);
    return response;
}

// The snapshot may predate the finalization, so its SHA256 need not be the final digest;
// body.digest supplies that one separately.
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

// The finalized digest, waited for; empty when the upload failed instead.
std::string finalDigest(localUpload& upload) {
    // Blocks until the upload is finalized or fails. A SHA-256 in hex is 32 bytes * 2 = 64
    // characters; any other length counts as no digest.
    localUpload::finalState ended = upload.waitFinal();
    if (!ended.failed.empty() || ended.sha256.size() != 64) return {};
    return ended.sha256;
}

// The pipe can be read only once, so a second receiver is refused with takeLiveReader's error
// before any body is set up.
void serveLive(peerStream& stream, const std::shared_ptr<localUpload>& upload, const transfer& snapshot) {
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

    // Taken before serve, so the logged rate includes time spent waiting for the uploader.
    const auto start = clock::now();
    outgoingBody body;
    body.response = acceptance(snapshot, true);
    body.source = pipe.get();
    // The uploader's write waits on this reader: reading ahead would only add a copy.
    body.readAhead = false;
    body.pieceSize = peerCopyBufferSize;
    body.digest = [&upload] { return finalDigest(*upload); };
    const serveOutcome served = serve(stream, body);
    switch (served.at) {
        case serveOutcome::step::done:
            logf("[{}] live-streamed {} bytes via {} at {:.2f} MB/s", snapshot.Code, served.sent,
                 routeName(stream), megabytesPerSecond(served.sent, clock::now() - start));
            return;
        case serveOutcome::step::response:
        case serveOutcome::step::bodyWrite:
            // Runs before closer's plain close, so this error is the one that counts for the pipe.
            pipe->close(served.err);
            return;
        case serveOutcome::step::bodyRead:
        case serveOutcome::step::digest:
            stream.reset();
            return;
        default:
            return;
    }
}

void serveFile(peerStream& stream, const std::shared_ptr<localUpload>& upload, const transfer& snapshot,
               bool streaming, const std::filesystem::path& path) {
    // A descriptor of its own, separate from the one the upload's writers share through cacheFile.
    auto opened = fileHandle::open(path, O_RDONLY);
    if (!opened) {
        wire::writeFrame(stream, refusal(opened.err().text()));
        return;
    }
    const std::string& code = snapshot.Code;
    // Stopping the read-ahead ends `reading`, which wakes a read that waits for the uploader.
    const contextPtr reading = context::withCancel(context::background());
    struct cancelOnReturn {
        contextPtr ctx;
        ~cancelOnReturn() { ctx->cancel(); }
    } readingEnds{reading};
    localUploadReader source(upload, std::make_shared<fileHandle>(std::move(*opened)), 0, reading);

    const auto start = clock::now();
    outgoingBody body;
    body.response = acceptance(snapshot, streaming);
    body.source = &source;
    body.pieceSize = peerCopyBufferSize;
    // A plain body is read up to its wire size and no further.
    if (!streaming) body.limit = snapshot.Size;
    body.interrupt = [reading] { reading->cancel(); };
    if (streaming) {
        // A streamed body ends normally only once the reader has seen the finalization, so
        // finalNow need not wait. With a wire size of 900 and a position of 800, the digest is
        // left empty.
        body.digest = [&upload, &source] {
            // Finalized short of bytes it recorded cannot happen; never wait forever on it.
            if (source.position() < source.wireSizeAtEnd()) return std::string();
            return upload->finalNow().sha256;
        };
    } else {
        // The size can be known before the finalization: all 1000 of 1000 bytes may be sent while
        // the uploader has yet to finish, so this one waits.
        body.digest = [&upload] { return finalDigest(*upload); };
    }
    const serveOutcome served = serve(stream, body);
    // A failed upload and a failed file read both surface as bodyRead; only the reader's ending
    // tells them apart. It may be read here because serve has returned.
    const bool uploadFailed = source.ending() == localUploadReader::endKind::uploadFailed;
    switch (served.at) {
        case serveOutcome::step::done:
            if (streaming) {
                logf("[{}] streamed {} package bytes via {} at {:.2f} MB/s", code, served.sent,
                     routeName(stream), megabytesPerSecond(served.sent, clock::now() - start));
            } else {
                logf("[{}] sent {} bytes via {} at {:.2f} MB/s", code, served.sent, routeName(stream),
                     megabytesPerSecond(served.sent, clock::now() - start));
            }
            return;
        case serveOutcome::step::bodyWrite:
            if (!streaming)
                logf("[{}] peer transfer failed: {}", code, served.err ? served.err.text() : "<nil>");
            return;
        case serveOutcome::step::bodyRead:
            if (streaming) {
                if (uploadFailed) logf("[{}] streaming package failed: {}", code, served.err.text());
            } else if (uploadFailed) {
                logf("[{}] upload failed during peer transfer: {}", code, served.err.text());
            } else {
                logf("[{}] growing file read failed: {}", code, served.err.text());
            }
            stream.reset();
            return;
        // The body stopped below the announced size, for example when 1000 was announced and the
        // upload was then finalized at 700.
        case serveOutcome::step::shortBody:
            logf("[{}] peer transfer ended early: {} of {}", code, served.sent, snapshot.Size);
            stream.reset();
            return;
        case serveOutcome::step::digest:
            stream.reset();
            return;
        default:
            return;
    }
}

}  // namespace

// Owns the stream and runs the whole transfer on the calling thread, including waits for the
// uploader.
void servePeerStream(const uploadLookup& find, peerStream stream) {
    wire::streamRequest request;
    if (readTransferRequest(stream, request, agentStreamDeadline)) {
        stream.reset();
        return;
    }
    auto upload = find(request.Code);
    if (!upload) {
        wire::writeFrame(stream, refusal("transfer is not on this device"));
        stream.close();
        return;
    }
    // Checked before waitSizeKnown, so a receiver without the capability neither waits on the
    // upload nor learns its state.
    if (!upload->admits(request.Capability)) {
        wire::writeFrame(stream, refusal("invalid transfer permission"));
        stream.close();
        return;
    }
    // One snapshot under one lock: the response and the choice of path below rest on it, even if
    // the upload is finalized meanwhile.
    const localUpload::offerState offered = upload->waitSizeKnown();
    if (!offered.failed.empty()) {
        wire::writeFrame(stream, refusal(offered.failed));
        stream.close();
        return;
    }
    if (offered.live) {
        serveLive(stream, upload, offered.meta);
    } else {
        // The path is fixed once the upload is shared, so reading it in a second locked call still
        // matches the snapshot.
        serveFile(stream, upload, offered.meta, offered.streaming, upload->kind().path);
    }
    stream.close();
}

}  // namespace moravine
