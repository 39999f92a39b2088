#include "src/agent/local_upload.hpp"

#include "src/util/constant_time.hpp"

#include <algorithm>
#include <climits>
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

std::optional<localUpload::readState> localUpload::waitReadable(int64_t position, const contextPtr& until) {
    // The wake-up takes the lock, so it cannot slip in between the predicate's check and the
    // wait. Registered before the lock: a context already ended calls it at once.
    context::registration ended;
    if (until) {
        ended = until->onDone([this] {
            std::lock_guard wake(mu);
            changed.notify_all();
        });
    }
    std::unique_lock lock(mu);
    auto goOn = [&] { return position < readableBytes() || !failed.empty() || finalized; };
    changed.wait(lock, [&] { return goOn() || (until && until->isDone()); });
    if (!goOn()) return std::nullopt;
    return readState{readableBytes(), wireSize, failed, finalized};
}

localUpload::offerState localUpload::waitSizeKnown() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return streaming || sizeKnown || !failed.empty(); });
    offerState state{meta, streaming, live, failed};
    state.meta.Size = wireSize;
    return state;
}

localUpload::finalState localUpload::waitFinal() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return finalized || !failed.empty(); });
    return {failed, meta.SHA256};
}

localUpload::finalState localUpload::finalNow() {
    std::lock_guard lock(mu);
    return {failed, meta.SHA256};
}

bool localUpload::admits(std::string_view capability) {
    std::lock_guard lock(mu);
    return constantTimeEqual(capability, meta.Capability);
}

localUpload::readKind localUpload::kind() {
    std::lock_guard lock(mu);
    return {live, streaming, path};
}

void localUpload::recordWritten(int64_t offset, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    const int64_t end = offset + static_cast<int64_t>(bytes.size());
    std::unique_lock hashing(prefixHashing, std::defer_lock);
    if (!live) (void)hashing.try_lock();
    bool hashHere = false;
    bool feedFromFile = false;
    {
        std::lock_guard lock(mu);
        // Checked after the write, under the lock the digest claims its bytes under: either
        // the claim came first and sees the overwrite here, or it comes later and reads the
        // new bytes.
        if (offset < prefixClaimed) prefixStale = true;
        // Over nothing recorded: a part sent again whose bytes landed after these could
        // otherwise have been recorded before them, unseen by the digest.
        const bool overNothing = std::none_of(ranges.begin(), ranges.end(), [&](const byteRange& r) {
            return r.start < end && offset < r.end;
        });
        hashHere = hashing.owns_lock() && !prefixStale && !finalized && failed.empty() &&
                   offset == prefixClaimed && overNothing;
        addRange(offset, end);
        if (hashHere) prefixClaimed = end;
        changed.notify_all();
        feedFromFile = !live && !prefixStale && contiguousBytes() - prefixClaimed >= prefixDigestStep;
    }
    if (hashHere) prefixHash.update(bytes);
    if (hashing.owns_lock()) hashing.unlock();
    if (feedFromFile) advancePrefixDigest();
}

localUpload::partAdmission localUpload::admitPart(int64_t offset, std::optional<uint64_t> length) {
    std::lock_guard lock(mu);
    partAdmission admitted;
    admitted.live = live;
    if (live && offset != contiguousBytes()) {
        admitted.refusal = 409;
        return admitted;
    }
    // A part at offset 0 with a declared length tells the upload its size: the whole
    // compressed file sent as one part, or a one-part file whatever its begin said.
    if (offset == 0 && length && sizeFollowsFirstPart()) {
        wireSize = static_cast<int64_t>(std::min<uint64_t>(*length, INT64_MAX));
        meta.Size = wireSize;
        sizeKnown = true;
        changed.notify_all();
    }
    // Nothing may land past a known size: receivers would never be sent it, and a part far
    // beyond it would only grow a sparse cache file.
    admitted.limit = partLimit();
    if (admitted.limit &&
        (offset > *admitted.limit || (length && *length > static_cast<uint64_t>(*admitted.limit - offset))))
        admitted.refusal = 400;
    return admitted;
}

bool localUpload::finishPart(int64_t offset, int64_t& size) {
    std::lock_guard lock(mu);
    finishedParts.insert(offset);
    size = wireSize;
    return meta.Encoding == "identity" && static_cast<int64_t>(finishedParts.size()) >= expectedParts;
}

transfer localUpload::record() {
    std::lock_guard lock(mu);
    return meta;
}

int64_t localUpload::contiguousNow() {
    std::lock_guard lock(mu);
    return contiguousBytes();
}

std::string localUpload::failure() {
    std::lock_guard lock(mu);
    return failed;
}

std::shared_ptr<pipeReader> localUpload::liveReaderEnd() {
    std::lock_guard lock(mu);
    return liveReader;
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
