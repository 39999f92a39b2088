#pragma once
// Every byte enters an upload through a trackedUploadWriter: it writes to the destination,
// then records the range it wrote and wakes the upload's waiters; a destination error fails
// the upload. For a cached upload it also feeds the prefix digest each time the contiguous
// prefix has grown by prefixDigestStep (on the writing thread; one writer at a time). The destinations: the
// cache file at a position, or a live upload's pipe with its digest.
//
// Thread-safety: one writer object per request thread; several may feed one upload at once.

#include "src/agent/local_upload.hpp"
#include "src/util/io.hpp"

#include <cstdint>
#include <memory>

namespace moravine {

class trackedUploadWriter final : public byteWriter {
public:
    trackedUploadWriter(std::shared_ptr<localUpload> upload, byteWriter& writer, int64_t offset)
        : upload_(std::move(upload)), writer_(writer), offset_(offset) {}
    ioResult write(std::span<const uint8_t> bytes) override;
    int64_t offset() const { return offset_; }

private:
    std::shared_ptr<localUpload> upload_;
    byteWriter& writer_;
    int64_t offset_;
};

// Writes an upload's cache file at consecutive positions from `offset`, leaving the
// descriptor's own offset alone so that parallel parts need no coordination. Each write
// takes the file from localUpload::cacheFile: whoever drives a series of writes (a part, an
// archive entry) holds the file open meanwhile, so the writes share that descriptor.
class positionalFileWriter final : public byteWriter {
public:
    positionalFileWriter(std::shared_ptr<localUpload> upload, int64_t offset)
        : upload_(std::move(upload)), offset_(offset) {}
    ioResult write(std::span<const uint8_t> bytes) override;

private:
    std::shared_ptr<localUpload> upload_;
    int64_t offset_;
};

// A live upload's destination: the pipe first, and only what the pipe accepted whole into
// the running digest.
class liveUploadWriter final : public byteWriter {
public:
    explicit liveUploadWriter(std::shared_ptr<localUpload> upload) : upload_(std::move(upload)) {}
    ioResult write(std::span<const uint8_t> bytes) override;

private:
    std::shared_ptr<localUpload> upload_;
};

}  // namespace moravine
