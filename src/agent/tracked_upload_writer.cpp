#include "src/agent/tracked_upload_writer.hpp"

#include "src/sync/errors.hpp"

namespace moravine {

ioResult trackedUploadWriter::write(std::span<const uint8_t> bytes) {
    ioResult r = writer_.write(bytes);
    if (r.count > 0) {
        upload_->recordWritten(offset_, bytes.first(r.count));
        offset_ += static_cast<int64_t>(r.count);
    }
    if (r.err) upload_->fail(r.err);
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
        if (std::string failed = upload_->failure(); !failed.empty()) r.err = error(failed);
    }
    return r;
}

}  // namespace moravine
