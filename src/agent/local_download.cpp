// A download of a transfer that this agent offers itself (the website downloads its own code,
// usually as a self-test): the bytes come straight from the upload, the cache file followed
// as it grows or the live pipe, with no peer connection, and are checked against the
// upload's digest once it is known.

#include "src/agent/body_end_watch.hpp"
#include "src/agent/download_headers.hpp"
#include "src/agent/local_agent.hpp"
#include "src/agent/local_upload_reader.hpp"
#include "src/agent/sender_metadata.hpp"
#include "src/archive/gzip_decoder.hpp"
#include "src/files/files.hpp"
#include "src/files/hashing_reader.hpp"
#include "src/http/json_io.hpp"
#include "src/sync/read_ahead_reader.hpp"
#include "src/util/constant_time.hpp"
#include "src/util/duration_text.hpp"
#include "src/util/log.hpp"

#include <fcntl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace moravine {

namespace {

using clock = std::chrono::steady_clock;

// How the upload ended, as the verification needs it.
struct uploadOutcome {
    std::string failed;
    std::string sha256;
};

}  // namespace

void localAgent::serveLocalDownload(http::responseWriter& w, http::request& r, const transfer& record) {
    auto upload = findUpload(record.Code);
    if (!upload) {
        http::writeJSONError(w, 404, "transfer is not on this device");
        return;
    }
    bool streaming = false;
    bool live = false;
    std::filesystem::path path;
    {
        std::lock_guard lock(upload->mu);
        if (!constantTimeEqual(record.Capability, upload->meta.Capability)) {
            http::writeJSONError(w, 403, "invalid transfer permission");
            return;
        }
        streaming = upload->streaming;
        live = upload->live;
        path = upload->path;
    }

    std::shared_ptr<pipeReader> pipe;
    std::unique_ptr<localUploadReader> cached;
    // The reads of the cache file end when the copy stops early, or when the browser goes away
    // before the whole body. A browser that leaves once it has every byte leaves the
    // finalization that verifies them to come: the reads go on for completionGrace more.
    const contextPtr reading = context::withCancel(context::background());
    struct cancelOnReturn {
        contextPtr ctx;
        ~cancelOnReturn() { ctx->cancel(); }
    } readingEnds{reading};
    const bool gzip = record.Encoding == gzipEncoding;
    // The length the browser is told, and so knows the body whole by.
    const std::optional<int64_t> announced =
        !gzip && !streaming ? std::optional<int64_t>(record.OriginalSize) : std::nullopt;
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
    std::unique_ptr<bodyEndWatch> watched;
    std::unique_ptr<readAheadReader> ahead;
    byteReader* source = nullptr;
    if (live) {
        auto taken = upload->takeLiveReader();
        if (!taken) {
            http::writeJSONError(w, 500, taken.err().text());
            return;
        }
        pipe = *taken;
        source = pipe.get();
    } else {
        auto opened = fileHandle::open(path, O_RDONLY);
        if (!opened) {
            http::writeJSONError(w, 500, opened.err().text());
            return;
        }
        cached = std::make_unique<localUploadReader>(upload, std::make_shared<fileHandle>(std::move(*opened)),
                                                     0, reading);
        watched = std::make_unique<bodyEndWatch>(*cached, bodyWhole, announced);
        // The cache file is read a few pieces ahead on a thread of its own, so file reads and
        // waits for the uploader overlap the digest, the decoder and the browser's writes.
        // Leaving early ends `reading`, which wakes a read that waits for the uploader.
        readAheadReader::options pieces;
        pieces.interrupt = [reading] { reading->cancel(); };
        ahead = std::make_unique<readAheadReader>(*watched, std::move(pieces));
        source = ahead.get();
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
    sha256Hasher digest;
    hashingReader stored(*source, digest);
    byteReader* output = &stored;
    const bool raw = wantsRaw(r);
    std::unique_ptr<gzipDecoder> decoder;
    if (gzip && (!raw || streaming)) {
        // Reading the header now may wait for the uploader's first bytes; a bad one can still
        // be answered with an error status.
        decoder = std::make_unique<gzipDecoder>(stored);
        if (decoder->start()) {
            http::writeJSONError(w, 502, "invalid gzip stream");
            return;
        }
        output = decoder.get();
    } else if (gzip) {
        w.header().set(boost::beast::http::field::content_encoding, "gzip");
    } else if (!streaming) {
        w.header().set(boost::beast::http::field::content_length, std::to_string(record.OriginalSize));
    }
    w.writeHeader(200);
    w.flush();
    const auto start = clock::now();

    std::vector<uint8_t> buffer(copyBufferSize);
    copyOutcome copied = copyThrough(*output, w, buffer);
    if (!copied.err && decoder) copied.err = decoder->close();
    if (copied.err && pipe) pipe->close(copied.err);

    uploadOutcome ended;
    {
        std::unique_lock lock(upload->mu);
        // After a failed copy nothing more is to be verified, and an upload that stalled must
        // not hold this task: the failure known now is what the log reports.
        if (!copied.err)
            upload->changed.wait(lock, [&] { return upload->finalized || !upload->failed.empty(); });
        ended = {upload->failed, upload->meta.SHA256};
    }
    const std::string computed = digest.hexDigest();
    const bool verified =
        !copied.err && ended.failed.empty() && ended.sha256.size() == 64 && ended.sha256 == computed;
    if (!verified) {
        logf("[{}] local self-test transfer verification failed: copy={} failure={}", record.Code,
             copied.err ? copied.err.text() : "<nil>", ended.failed);
        return;
    }
    logf("[{}] received {} output bytes via {} in {}", record.Code, copied.written, localRouteName,
         millisecondText(clock::now() - start));
}

}  // namespace moravine
