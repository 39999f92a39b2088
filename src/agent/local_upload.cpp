#include "src/agent/local_upload.hpp"

#include <algorithm>
#include <utility>

namespace moravine {

void localUpload::addRange(int64_t start, int64_t end) {
    if (end <= start) return;
    ranges.push_back({start, end});
    if (ranges.size() < 2) return;
    // The list was sorted before, so one backward pass moves the new range to its place.
    for (size_t i = ranges.size() - 1; i > 0; --i) {
        if (ranges[i].start < ranges[i - 1].start) std::swap(ranges[i], ranges[i - 1]);
    }
    std::vector<byteRange> kept;
    kept.reserve(ranges.size());
    for (const byteRange& r : ranges) {
        if (kept.empty() || kept.back().end < r.start) {
            kept.push_back(r);
        } else if (r.end > kept.back().end) {
            kept.back().end = r.end;
        }
    }
    ranges = std::move(kept);
}

int64_t localUpload::contiguousBytes() const {
    if (ranges.empty() || ranges.front().start != 0) return 0;
    return ranges.front().end;
}

bool localUpload::covers(int64_t n) const {
    if (n == 0) return true;
    return ranges.size() == 1 && ranges.front().start == 0 && ranges.front().end >= n;
}

bool localUpload::sizeFollowsFirstPart() const {
    return !finalized && !(meta.Encoding == "identity" && expectedParts > 1);
}

std::optional<int64_t> localUpload::partLimit() const {
    if (finalized || meta.Encoding == "identity") return wireSize;
    return std::nullopt;
}

int64_t localUpload::readableBytes() const {
    const int64_t contiguous = contiguousBytes();
    if (finalized || (sizeKnown && !streaming)) return std::min(contiguous, wireSize);
    return contiguous;
}

void localUpload::fail(const error& why) {
    if (!why) return;
    std::shared_ptr<pipeWriter> toClose;
    {
        std::lock_guard lock(mu);
        if (failed.empty()) failed = why.text();
        if (liveWriter && !writerClosed) {
            writerClosed = true;
            toClose = liveWriter;
        }
        changed.notify_all();
    }
    // Outside the lock: a writer blocked in the pipe must not hold anyone up.
    if (toClose) toClose->close(why);
}

result<std::shared_ptr<pipeReader>> localUpload::takeLiveReader() {
    std::lock_guard lock(mu);
    if (live && liveReader) {
        if (readerTaken) return error("live transfer has already been opened");
        readerTaken = true;
        return liveReader;
    }
    return error("live stream is unavailable");
}

error localUpload::closeLiveWriter() {
    std::shared_ptr<pipeWriter> toClose;
    {
        std::lock_guard lock(mu);
        if (!live || !liveWriter || writerClosed) return {};
        writerClosed = true;
        toClose = liveWriter;
    }
    toClose->close();
    return {};
}

std::shared_ptr<localUpload> newLiveUpload(int expectedParts, int64_t wireSize, const transfer& record) {
    auto upload = std::make_shared<localUpload>();
    pipeEnds pipe = makePipe();
    upload->meta = record;
    upload->expectedParts = expectedParts;
    upload->wireSize = wireSize;
    upload->streaming = true;
    upload->live = true;
    upload->liveReader = std::move(pipe.reader);
    upload->liveWriter = std::move(pipe.writer);
    upload->liveHash = std::make_unique<sha256Hasher>();
    return upload;
}

}  // namespace moravine
