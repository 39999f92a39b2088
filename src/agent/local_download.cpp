#include "src/agent/local_download.hpp"

#include "src/agent/download_headers.hpp"
#include "src/agent/local_upload_reader.hpp"
#include "src/agent/verified_body_writer.hpp"
#include "src/files/files.hpp"
#include "src/http/json_io.hpp"
#include "src/transfer/body_end_watch.hpp"
#include "src/transfer/digest_check.hpp"
#include "src/transfer/download_plan.hpp"
#include "src/transfer/incoming_body.hpp"
#include "src/transfer/sender_metadata.hpp"
#include "src/util/duration_text.hpp"
#include "src/util/log.hpp"

#include <fcntl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

}  // namespace

void serveLocalDownload(const std::shared_ptr<localUpload>& upload, http::responseWriter& w, http::request& r,
                        const transfer& record) {
    if (!upload) {
        http::writeJSONError(w, 404, "transfer is not on this device");
        return;
    }
    if (!upload->admits(record.Capability)) {
        http::writeJSONError(w, 403, "invalid transfer permission");
        return;
    }
    const localUpload::readKind kind = upload->kind();

    // The reads of the cache file end when the copy stops early, or when the browser goes away
    // before the whole body. A browser that leaves once it has every byte leaves the
    // finalization that verifies them to come: the reads go on for completionGrace more.
    const contextPtr reading = context::withCancel(context::background());
    struct cancelOnReturn {
        contextPtr ctx;
        ~cancelOnReturn() { ctx->cancel(); }
    } readingEnds{reading};
    bodyShape shape;
    shape.chunked = kind.streaming;
    shape.gzip = record.Encoding == gzipEncoding;
    // A compressed upload still arriving does not know its wire size.
    if (!shape.gzip) shape.wireSize = record.OriginalSize;
    shape.originalSize = record.OriginalSize;
    const downloadPlan plan = planDownload(shape, wantsRaw(r), bodySink::browser);
    std::atomic<bool> bodyWhole{false};
    struct {
        std::mutex mu;
        contextPtr ctx;
        context::registration ends;
    } grace;
    auto browserGone = r.ctx()->onDone([reading, &bodyWhole, &grace] {
        if (!bodyWhole) {
            reading->cancel();
            return;
        }
        std::lock_guard lock(grace.mu);
        grace.ctx = context::withTimeout(context::background(), completionGrace);
        grace.ends = grace.ctx->onDone([reading] { reading->cancel(); });
    });

    std::shared_ptr<pipeReader> pipe;
    std::unique_ptr<localUploadReader> cached;
    byteReader* source = nullptr;
    incomingBody::options bodyOptions;
    bodyOptions.decode = plan.decode;
    if (kind.live) {
        auto taken = upload->takeLiveReader();
        if (!taken) {
            http::writeJSONError(w, 500, taken.err().text());
            return;
        }
        pipe = *taken;
        source = pipe.get();
        // The uploader's write waits on this reader: reading ahead would only add a copy.
        bodyOptions.readAhead = false;
    } else {
        auto opened = fileHandle::open(kind.path, O_RDONLY);
        if (!opened) {
            http::writeJSONError(w, 500, opened.err().text());
            return;
        }
        cached = std::make_unique<localUploadReader>(upload, std::make_shared<fileHandle>(std::move(*opened)),
                                                     0, reading);
        source = cached.get();
        // The cache file is read a few pieces ahead on a thread of its own, so file reads and
        // waits for the uploader overlap the digest, the decoder and the browser's writes.
        // Leaving early ends `reading`, which wakes a read that waits for the uploader.
        bodyOptions.wireLimit = plan.wireLimit;
        bodyOptions.interrupt = [reading] { reading->cancel(); };
        bodyOptions.whole = &bodyWhole;
    }
    // The uploader's pending pipe write must never wait for a reader that has gone; a close
    // with an error below wins over this one, since only the first close counts.
    struct closePipeOnReturn {
        std::shared_ptr<pipeReader> pipe;
        ~closePipeOnReturn() {
            if (pipe) pipe->close();
        }
    } pipeCloser{pipe};
    // A browser that goes away while the read waits for the uploader: closing the pipe wakes
    // the read, and the uploader's pending part fails instead of waiting for a reader.
    context::registration watch;
    if (pipe) watch = r.ctx()->onDone([pipe] { pipe->close(error("the downloading browser went away")); });

    setDownloadHeaders(w, record.Name, localRouteName);
    incomingBody body(*source, std::move(bodyOptions));
    // Reading the header now may wait for the uploader's first bytes; a bad one can still be
    // answered with an error status.
    if (plan.decode && body.start()) {
        http::writeJSONError(w, 502, "invalid gzip stream");
        return;
    }
    setPlannedBodyHeaders(w, plan);
    w.writeHeader(200);
    w.flush();
    verifiedBodyWriter out(w, plan.contentLength);
    const auto start = clock::now();

    incomingBody::outcome copied = body.copyInto(out);
    if (copied.err && pipe) pipe->close(copied.err);

    // After a failed copy nothing more is to be verified, and an upload that stalled must not
    // hold this task: the failure known now is what the log reports.
    const localUpload::finalState ended = copied.err ? upload->finalNow() : upload->waitFinal();
    const bool verified = !copied.err && ended.failed.empty() &&
                          digestVerified({body.digest(), ended.sha256, {}, std::nullopt});
    if (!verified) {
        out.fail();
        logf("[{}] local self-test transfer verification failed: copy={} failure={}", record.Code,
             copied.err ? copied.err.text() : "<nil>", ended.failed);
        return;
    }
    out.release();
    logf("[{}] received {} output bytes via {} in {}", record.Code, copied.written, localRouteName,
         millisecondText(clock::now() - start));
}

}  // namespace moravine
