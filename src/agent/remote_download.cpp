// A download through the agent from a remote sender: the receiving side of the transfer
// exchange, with the body copied into the browser's response as it arrives.
//
//  1. open a stream to the sender, send the request, read the response;
//  2. refuse a response that contradicts the claimed record, before any download header;
//  3. send the headers and the status, then copy the body into the response: a plain body of
//     "size" wire bytes, or a chunked body up to its end marker, gzip decoded unless the
//     website asked for the raw bytes of a plain body. The stream is read a few 4 MiB pieces
//     ahead on a thread of its own, so it keeps moving while this task hashes, decodes and
//     writes to the browser;
//  4. hash the wire bytes on the way (before any decoder) and compare the digest with the
//     completion frame's.
//
// Once the status has gone out, a failure can only be logged and the response cut: the
// browser sees a short body, or, where no length was announced, only the log knows.

#include "src/agent/body_end_watch.hpp"
#include "src/agent/download_headers.hpp"
#include "src/agent/local_agent.hpp"
#include "src/agent/sender_metadata.hpp"
#include "src/archive/gzip_decoder.hpp"
#include "src/files/files.hpp"
#include "src/files/hashing_reader.hpp"
#include "src/http/json_io.hpp"
#include "src/peer/routes.hpp"
#include "src/protocol/frame.hpp"
#include "src/protocol/framed_data_reader.hpp"
#include "src/protocol/messages.hpp"
#include "src/sync/read_ahead_reader.hpp"
#include "src/util/duration_text.hpp"
#include "src/util/log.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// Ends the download's context however the handler returns.
struct cancelOnReturn {
    contextPtr ctx;
    ~cancelOnReturn() { ctx->cancel(); }
};

// Closes the stream in an orderly way however the handler returns.
struct closeOnReturn {
    peerStream& stream;
    ~closeOnReturn() { stream.close(); }
};

// Reads the body ahead of the copy: up to `limit` bytes (a plain body, so the completion
// frame stays on the stream) or to the end marker. Leaving before the end resets the stream,
// which wakes a read that waits on the sender.
readAheadReader::options bodyAhead(peerStream& stream, std::optional<int64_t> limit) {
    readAheadReader::options o;
    o.limit = limit;
    o.interrupt = [&stream] { stream.reset(); };
    return o;
}

bool sameDigest(const std::string& announced, const std::string& computed) {
    return announced.size() == 64 && announced == computed;
}

}  // namespace

void localAgent::serveRemoteDownload(http::responseWriter& w, http::request& r, const transfer& record) {
    const std::string& code = record.Code;
    cancelOnReturn download{context::withTimeout(r.ctx(), agentStreamDeadline)};
    auto opened = openPeerStream(download.ctx, record);
    if (!opened) {
        http::writeJSONError(w, 502, opened.err().text());
        return;
    }
    peerStream stream = std::move(*opened);
    closeOnReturn closer{stream};
    // A browser that goes away (or a day without an end) must not leave this task waiting on
    // a silent sender: the reset fails the pending read. Once the whole body has come, only the
    // completion frame is left to read, and it tells whether the browser got the right bytes:
    // it is given a short while instead. Unregistered before the stream goes.
    std::atomic<bool> bodyWhole{false};
    auto watch = download.ctx->onDone([&stream, &bodyWhole] {
        if (bodyWhole) {
            stream.setDeadlineAfter(completionGrace);
        } else {
            stream.reset();
        }
    });

    wire::streamRequest request;
    request.Capability = record.Capability;
    request.Code = record.Code;
    if (auto err = wire::writeFrame(stream, request)) {
        http::writeJSONError(w, 502, err.text());
        return;
    }
    wire::streamResponse response;
    if (auto err = wire::readFrame(stream, response)) {
        http::writeJSONError(w, 502, err.text());
        return;
    }
    if (!response.OK) {
        http::writeJSONError(w, 502, response.Error);
        return;
    }
    if (!senderMatchesRecord(response, record)) {
        http::writeJSONError(w, 502, "sender metadata mismatch");
        return;
    }

    const bool raw = wantsRaw(r);
    const bool gzip = announcedEncoding(response) == gzipEncoding;
    setDownloadHeaders(w, response.Name, routeName(stream));
    std::vector<uint8_t> buffer(copyBufferSize);

    if (response.Streaming) {
        w.writeHeader(200);
        w.flush();
        const auto start = clock::now();
        sha256Hasher packageDigest;
        wire::framedDataReader frames(stream);
        bodyEndWatch body(frames, bodyWhole, std::nullopt);
        readAheadReader ahead(body, bodyAhead(stream, std::nullopt));
        hashingReader package(ahead, packageDigest);
        byteReader* output = &package;
        // A chunked body is decoded whatever "raw" says: its size is unknown, so the browser
        // could not be told a length for the stored bytes anyway.
        std::unique_ptr<gzipDecoder> decoder;
        if (gzip) {
            decoder = std::make_unique<gzipDecoder>(package);
            if (auto err = decoder->start()) {
                logf("[{}] invalid streaming gzip: {}", code, err.text());
                return;
            }
            output = decoder.get();
        }
        copyOutcome copied = copyThrough(*output, w, buffer);
        if (!copied.err && decoder) copied.err = decoder->close();
        if (copied.err) {
            logf("[{}] package decode failed: {}", code, copied.err.text());
            return;
        }
        const std::string digest = packageDigest.hexDigest();
        wire::streamComplete complete;
        const bool verified = !wire::readFrame(stream, complete) && sameDigest(complete.SHA256, digest) &&
                              (response.SHA256.empty() || response.SHA256 == digest) &&
                              (!record.Ready || record.SHA256 == digest);
        if (!verified) {
            logf("[{}] streaming package verification failed", code);
            return;
        }
        logf("[{}] received {} streaming package bytes via {} in {}", code, copied.written, routeName(stream),
             millisecondText(clock::now() - start));
        return;
    }

    sha256Hasher wireDigest;
    bodyEndWatch body(stream, bodyWhole, response.Size);
    readAheadReader ahead(body, bodyAhead(stream, response.Size));
    hashingReader wireBytes(ahead, wireDigest);
    byteReader* output = &wireBytes;
    std::unique_ptr<gzipDecoder> decoder;
    if (gzip && raw) {
        // The browser decodes it itself; the decoded length is not what travels.
        w.header().set(boost::beast::http::field::content_encoding, "gzip");
    } else {
        if (gzip) {
            decoder = std::make_unique<gzipDecoder>(wireBytes);
            if (decoder->start()) {
                http::writeJSONError(w, 502, "invalid gzip stream");
                return;
            }
            output = decoder.get();
        }
        w.header().set(boost::beast::http::field::content_length,
                       std::to_string(announcedOriginalSize(response)));
    }
    w.writeHeader(200);
    w.flush();
    const auto start = clock::now();
    copyOutcome copied = copyThrough(*output, w, buffer);
    if (!copied.err && decoder) copied.err = decoder->close();
    const std::string digest = wireDigest.hexDigest();
    if (copied.err) {
        logf("[{}] receiver stream failed: {}", code, copied.err.text());
        return;
    }
    wire::streamComplete complete;
    if (auto err = wire::readFrame(stream, complete)) {
        logf("[{}] receiver completion frame failed: {}", code, err.text());
        return;
    }
    const bool verified = sameDigest(complete.SHA256, digest) &&
                          (response.SHA256.empty() || response.SHA256 == digest) &&
                          (!record.Ready || record.SHA256 == digest);
    if (!verified) {
        logf("[{}] receiver SHA-256 mismatch", code);
        return;
    }
    logf("[{}] received {} output bytes via {} in {}", code, copied.written, routeName(stream),
         millisecondText(clock::now() - start));
}

}  // namespace moravine
