// The routes through which the website offers a file: begin, parts, finish.

#include "src/agent/upload_routes.hpp"

#include "src/agent/api_replies.hpp"
#include "src/agent/api_requests.hpp"
#include "src/agent/body_copy_buffers.hpp"
#include "src/agent/local_agent.hpp"
#include "src/agent/tracked_upload_writer.hpp"
#include "src/agent/transfer_cache.hpp"
#include "src/coordinator/client.hpp"
#include "src/http/json_io.hpp"
#include "src/peer/routes.hpp"

#include "p2p/blocking/host.hpp"

#include <fcntl.h>

#include <charconv>
#include <vector>

namespace moravine {

namespace {

// The code comes from the coordinator's answer; before it names a file it must be one plain
// name that cannot leave the uploads folder.
bool isPlainFileName(std::string_view name) {
    // The backslash counts as a separator as well, and a NUL is refused because a C string path
    // would end at it. "." and ".." contain neither, so they need tests of their own.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A base-10 signed 64-bit number with an optional sign, nothing else.
std::optional<int64_t> parseOffset(std::string_view text) {
    // std::from_chars takes a leading '-' but no '+', so one '+' is dropped first: "+5" gives 5,
    // while "++5" is refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Both tests are needed: "12x" parses as 12 but stops before the x, and a number too large for
    // 64 bits is reported through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Shared by the refusal before a part is read and by limitedWriter while it is read, so both give
// the website the same text.
const error& partPastSize() {
    static const error e("upload part ends past the upload size");
    return e;
}

// Passes at most `room` bytes on: a write beyond them passes what fits, then fails.
class limitedWriter final : public byteWriter {
public:
    limitedWriter(byteWriter& inner, int64_t room) : inner_(inner), room_(room) {}
    ioResult write(std::span<const uint8_t> bytes) override {
        // With room for 10 bytes, a write of 16 passes 10 on and returns count 10 with the error;
        // the next non-empty write returns count 0 and the same error. A write of exactly 10
        // succeeds and leaves room_ at 0.
        const bool fits = static_cast<uint64_t>(room_) >= bytes.size();
        if (!fits && room_ == 0) return {0, partPastSize()};
        ioResult r = inner_.write(fits ? bytes : bytes.first(static_cast<size_t>(room_)));
        room_ -= static_cast<int64_t>(r.count);
        // An error of the inner writer is kept, since it came first and explains more than the
        // size limit does.
        if (!fits && !r.err) r.err = partPastSize();
        return r;
    }

private:
    byteWriter& inner_;
    int64_t room_;
};

// Copies the request body into `out` until the body ends; the first read or write error
// ends it. Returns the bytes written.
ioResult copyBody(byteReader& body, byteWriter& out, copyBufferPool& buffers) {
    bodyCopyBuffer buffer(buffers);
    size_t total = 0;
    for (;;) {
        std::span<uint8_t> space = buffer.space();
        ioResult got = body.read(space);
        buffer.noteRead(got.count);
        if (got.count > 0) {
            // Bytes are written before got.err is looked at, because a reader may return its last
            // bytes together with the end of data.
            ioResult put = out.write({space.data(), got.count});
            total += put.count;
            if (put.err) return {total, put.err};
            // A writer that takes less than it was given without an error would leave a gap in the
            // upload, so this counts as a failure.
            if (put.count < got.count) return {total, shortWrite()};
        }
        if (got.err) {
            if (isEndOfData(got.err)) return {total, {}};
            return {total, got.err};
        }
    }
}

}  // namespace

result<transfer> beginUpload(localAgent& agent, http::request& r) {
    uploadBeginRequest req;
    // Set before the decode below, which is what reads the body.
    r.limitBodyTime(agent.smallBodyTime);
    if (auto err = json::decode(r.body(), http::maxJSONBodyBytes, req);
        err || req.name.empty() || req.size < 0 || req.wireSize < 0) {
        return error("invalid upload metadata");
    }
    // Whatever is not exactly "gzip", a missing value included, is treated as unencoded.
    const std::string encoding = req.encoding == "gzip" ? "gzip" : "identity";
    // Zero or a negative count becomes 1, and a count beyond int is capped before the cast:
    // 5000000000 becomes 2147483647.
    const int segments = req.segments > 0 ? static_cast<int>(std::min<int64_t>(req.segments, INT32_MAX)) : 1;

    // Gathered before the coordinator is asked, so a failure here leaves no transfer registered
    // there.
    auto addresses = advertisedAddresses(*agent.host, agent.relayAddr);
    if (!addresses) return addresses.err();
    transferCreate create;
    create.PeerID = agent.host->id().toString();
    create.Addresses = std::move(*addresses);
    create.Name = lastPathElement(req.name);
    // Size is the number of bytes that travel, after any compression; the size of the file itself
    // goes into OriginalSize.
    create.Size = req.wireSize;
    create.Encoding = encoding;
    create.OriginalSize = req.size;
    transfer record;
    if (auto err = postJSON(r.ctx(), agent.coordinator + "/v1/transfers", create, record)) return err;

    std::shared_ptr<localUpload> upload;
    if (req.live) {
        upload = newLiveUpload(segments, req.wireSize, record);
    } else {
        // The code becomes part of a path on the next lines, so this check has to come before
        // createCacheFile.
        if (!isPlainFileName(record.Code)) return error("coordinator returned an unusable transfer code");
        upload = std::make_shared<localUpload>();
        if (auto err = upload->createCacheFile(agent.dataDir / uploadsFolderName / (record.Code + ".wire"),
                                               O_CREAT | O_TRUNC))
            return err;
        upload->meta = record;
        upload->expectedParts = segments;
        upload->wireSize = req.wireSize;
        // For gzip the request's wire size is not taken as settled: localUpload::finalize stores
        // the real one and sets sizeKnown then.
        upload->sizeKnown = encoding == "identity";
        upload->streaming = req.streaming && encoding == "gzip";
    }
    // Comes last, when the session's fields are set: from here on a part request can find it by
    // its code.
    agent.addUpload(record.Code, std::move(upload));
    return record;
}

void handleUploadPart(localAgent& agent, http::responseWriter& w, http::request& r) {
    auto upload = agent.findUpload(std::string(r.pathValue("code")));
    if (!upload) {
        http::writeJSONError(w, 404, "unknown upload code");
        return;
    }
    // A request without an offset writes from the start of the file.
    int64_t offset = 0;
    if (std::string text = r.query("offset"); !text.empty()) {
        auto parsed = parseOffset(text);
        if (!parsed || *parsed < 0) {
            http::writeJSONError(w, 400, "invalid upload offset");
            return;
        }
        offset = *parsed;
    }

    // The declared content length is judged here, before any body byte is read. The refusals that
    // follow only answer this request and do not fail the upload, so the parts already stored stay
    // usable.
    const localUpload::partAdmission admitted = upload->admitPart(offset, r.contentLength());
    const bool live = admitted.live;
    const std::optional<int64_t> limit = admitted.limit;
    const int refusal = admitted.refusal;
    if (refusal == 409) {
        http::writeJSONError(w, 409, "live transfers cannot retry or seek uploaded bytes");
        return;
    }
    if (refusal == 400) {
        http::writeJSONError(w, 400, partPastSize().text());
        return;
    }
    // The cache file stays open while this part is written, and closes with the last part.
    std::shared_ptr<fileHandle> held;
    if (!live) {
        auto file = upload->cacheFile();
        if (!file) {
            http::writeJSONError(w, 400, file.err().text());
            return;
        }
        held = std::move(*file);
    }

    // A part may rightly pause (a live part waits on its receiver, a browser on its disk), and
    // only this machine's own website reaches this route: no silence limit on its body.
    r.setBodySilenceLimit(std::chrono::steady_clock::duration::zero());
    // A body without a declared length is held to the limit as it arrives.
    const int64_t room = limit ? *limit - offset : INT64_MAX;
    ioResult copied;
    if (live) {
        liveUploadWriter destination(upload);
        // The limit counts from the start of the upload, so with a limit of 1000 and an offset of
        // 600 this part has room for 400 bytes. Without a limit, room is INT64_MAX.
        limitedWriter bounded(destination, room);
        trackedUploadWriter tracked(upload, bounded, offset);
        copied = copyBody(r.body(), tracked, agent.bodyBuffers);
    } else {
        positionalFileWriter destination(upload, offset);
        limitedWriter bounded(destination, room);
        // Tracking wraps the limit, not the other way round, so the counts it gets back are of
        // bytes that were really passed on, not of those cut off at the limit.
        trackedUploadWriter tracked(upload, bounded, offset);
        copied = copyBody(r.body(), tracked, agent.bodyBuffers);
    }
    // From here on bytes may already have been stored, so an error goes to the upload as well as
    // into the reply.
    if (copied.err) {
        upload->fail(copied.err);
        http::writeJSONError(w, 400, copied.err.text());
        return;
    }

    int64_t wireSize = 0;
    // When finishPart returns true, this request also finalizes the upload, at the wire size
    // finishPart filled in. The live writer is closed first, and an error from that skips
    // finalizing.
    if (upload->finishPart(offset, wireSize)) {
        error err = upload->closeLiveWriter();
        if (!err) {
            auto finalized = agent.finalizeUpload(r.ctx(), upload, wireSize);
            if (!finalized) err = finalized.err();
        }
        if (err) {
            upload->fail(err);
            http::writeJSONError(w, 400, err.text());
            return;
        }
    }
    // The count covers this part only. For the part that finalizes, a 200 also means that
    // finalizing succeeded, because the reply waits for it.
    http::writeJSON(w, 200, receivedReply{static_cast<int64_t>(copied.count)});
}

void handleUploadFinish(localAgent& agent, http::responseWriter& w, http::request& r) {
    uploadFinishRequest req;
    if (!http::decodeJSON(w, r, req)) return;
    auto upload = agent.findUpload(std::string(r.pathValue("code")));
    if (!upload) {
        http::writeJSONError(w, 404, "unknown upload code");
        return;
    }
    // Closed before finalizing, in the same order as after the last part.
    if (auto err = upload->closeLiveWriter()) {
        upload->fail(err);
        http::writeJSONError(w, 400, err.text());
        return;
    }
    // Here the website names the wire size. localUpload::finalize refuses a negative size or one
    // whose bytes have not all arrived, and gives back the stored record if the upload is
    // finalized already.
    auto finalized = agent.finalizeUpload(r.ctx(), upload, req.wireSize);
    if (!finalized) {
        upload->fail(finalized.err());
        http::writeJSONError(w, 400, finalized.err().text());
        return;
    }
    http::writeJSON(w, 200, codeReply{finalized->Code});
}

}  // namespace moravine
