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
//     completion frame's, the response's and the record's.
//
// Once the status has gone out, a failure can only be logged and the response cut. The end of
// the body (its last byte, or the chunked end marker) goes out only after the digests matched,
// so the browser's download fails rather than look whole when anything went wrong.

#include "src/agent/remote_download.hpp"

#include "src/agent/download_headers.hpp"
#include "src/agent/local_agent.hpp"
#include "src/agent/verified_body_writer.hpp"
#include "src/http/json_io.hpp"
#include "src/peer/routes.hpp"
#include "src/transfer/body_end_watch.hpp"
#include "src/transfer/dial.hpp"
#include "src/transfer/digest_check.hpp"
#include "src/transfer/download_plan.hpp"
#include "src/transfer/exchange.hpp"
#include "src/transfer/incoming_body.hpp"
#include "src/transfer/response_body.hpp"
#include "src/transfer/sender_metadata.hpp"
#include "src/util/duration_text.hpp"
#include "src/util/log.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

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

// An agent waits on connection events for hole punching and then keeps the direct
// connection alone. The stream's context allows a day, but a dial that has not made a
// connection in two minutes will not make one; the browser should hear so.
dialPolicy agentDial() {
    dialPolicy policy;
    policy.directAttempt = std::chrono::seconds(3);
    policy.connectLimit = std::chrono::seconds(120);
    policy.directWait = std::chrono::seconds(7);
    policy.closeRelayed = true;
    return policy;
}

}  // namespace

void serveRemoteDownload(p2p::host& host, http::responseWriter& w, http::request& r, const transfer& record) {
    const std::string& code = record.Code;
    cancelOnReturn download{context::withTimeout(r.ctx(), agentStreamDeadline)};
    auto opened = openTransferStream(download.ctx, host, record, agentDial());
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

    auto answered = requestTransfer(stream, record);
    if (!answered) {
        http::writeJSONError(w, 502, answered.err().text());
        return;
    }
    const wire::streamResponse& response = *answered;
    if (!senderMatchesRecord(response, record)) {
        http::writeJSONError(w, 502, "sender metadata mismatch");
        return;
    }

    bodyShape shape;
    shape.chunked = response.Streaming;
    shape.gzip = announcedEncoding(response) == gzipEncoding;
    shape.wireSize = response.Size;
    shape.originalSize = announcedOriginalSize(response);
    const downloadPlan plan = planDownload(shape, wantsRaw(r), bodySink::browser);
    setDownloadHeaders(w, response.Name, routeName(stream));

    responseBody incoming(stream, response.Streaming, plan, &bodyWhole);
    incomingBody& body = incoming.body();

    if (response.Streaming) {
        w.writeHeader(200);
        w.flush();
        verifiedBodyWriter out(w, std::nullopt);
        const auto start = clock::now();
        if (auto err = body.start()) {
            out.fail();
            logf("[{}] invalid streaming gzip: {}", code, err.text());
            return;
        }
        const incomingBody::outcome copied = body.copyInto(out);
        if (copied.err) {
            out.fail();
            logf("[{}] package decode failed: {}", code, copied.err.text());
            return;
        }
        auto complete = readCompletion(stream);
        if (!complete || !digestVerified(streamWitnesses(body.digest(), *complete, response, record))) {
            out.fail();
            logf("[{}] streaming package verification failed", code);
            return;
        }
        out.release();
        logf("[{}] received {} streaming package bytes via {} in {}", code, copied.written, routeName(stream),
             millisecondText(clock::now() - start));
        return;
    }

    if (plan.decode && body.start()) {
        http::writeJSONError(w, 502, "invalid gzip stream");
        return;
    }
    setPlannedBodyHeaders(w, plan);
    w.writeHeader(200);
    w.flush();
    verifiedBodyWriter out(w, plan.contentLength);
    const auto start = clock::now();
    const incomingBody::outcome copied = body.copyInto(out);
    if (copied.err) {
        out.fail();
        logf("[{}] receiver stream failed: {}", code, copied.err.text());
        return;
    }
    auto complete = readCompletion(stream);
    if (!complete) {
        out.fail();
        logf("[{}] receiver completion frame failed: {}", code, complete.err().text());
        return;
    }
    if (!digestVerified(streamWitnesses(body.digest(), *complete, response, record))) {
        out.fail();
        logf("[{}] receiver SHA-256 mismatch", code);
        return;
    }
    out.release();
    logf("[{}] received {} output bytes via {} in {}", code, copied.written, routeName(stream),
         millisecondText(clock::now() - start));
}

}  // namespace moravine
