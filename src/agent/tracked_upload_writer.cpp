#include "src/agent/tracked_upload_writer.hpp"

#include "src/sync/errors.hpp"

namespace moravine {

ioResult trackedUploadWriter::write(std::span<const uint8_t> bytes) {
    ioResult r = writer_.write(bytes);
    bool feedDigest = false;
    if (r.count > 0) {
        std::lock_guard lock(upload_->mu);
        // Checked after the write, under the lock the digest claims its bytes under: either
        // the claim came first and sees the overwrite here, or it comes later and reads the
        // new bytes.
        if (offset_ < upload_->prefixClaimed) upload_->prefixStale = true;
        upload_->addRange(offset_, offset_ + static_cast<int64_t>(r.count));
        offset_ += static_cast<int64_t>(r.count);
        upload_->changed.notify_all();
        feedDigest = !upload_->live && !upload_->prefixStale &&
                     upload_->contiguousBytes() - upload_->prefixClaimed >= prefixDigestStep;
    }
    if (r.err) upload_->fail(r.err);
    if (feedDigest) upload_->advancePrefixDigest();
    return r;
}

ioResult positionalFileWriter::write(std::span<const uint8_t> bytes) {
    auto file = upload_->cacheFile();
    if (!file) return {0, file.err()};
    ioResult r = (*file)->writeAllAt(bytes, offset_);
    offset_ += static_cast<int64_t>(r.count);
    return r;
}

ioResult liveUploadWriter::write(std::span<const uint8_t> bytes) {
    std::lock_guard order(upload_->liveOrder);
    ioResult r = upload_->liveWriter->write(bytes);
    // Bytes the pipe took only in part never reach the digest: the upload fails anyway.
    if (!r.err && r.count == bytes.size()) upload_->liveHash->update(bytes);
    if (r.err.code() == syncErrc::closedPipe) {
        // Our own end was closed under us: the upload's failure says why ("agent stopped"),
        // the pipe's own words do not.
        std::lock_guard lock(upload_->mu);
        if (!upload_->failed.empty()) r.err = error(upload_->failed);
    }
    return r;
}

}  // namespace moravine
