#pragma once
// Reads an upload's cache file while it may still grow: a read waits (on the upload's own
// waitReadable, never polling) until bytes at its position have arrived contiguously from
// the start, the upload is finalized (then the end of the data) or it fails (then its
// failure). It never reads past the wire size once that binds (readableBytes): bytes beyond
// the finalized size are not part of the transfer. The one reader of a growing cache file:
// serving a remote receiver and the agent's own download both read through it.
//
// With a context, a read also ends when the context does (a receiver or browser that went
// away while the upload stalled), with the context's error.
//
// Thread-safety: one reading thread; ending() and wireSizeAtEnd() only after a read returned
// the end or an error to that thread's consumer.

#include "src/agent/local_upload.hpp"
#include "src/sync/context.hpp"
#include "src/util/io.hpp"

#include <memory>

namespace moravine {

class localUploadReader final : public byteReader {
public:
    enum class endKind { none, uploadFailed, readFailed, finalized, stopped };

    // `file` is the caller's own handle on the cache file, opened read-only; reading starts
    // at `offset`.
    localUploadReader(std::shared_ptr<localUpload> upload, std::shared_ptr<fileHandle> file,
                      int64_t offset = 0, contextPtr until = nullptr)
        : upload_(std::move(upload)), file_(std::move(file)), until_(std::move(until)), offset_(offset) {}
    ioResult read(std::span<uint8_t> buffer) override;

    // How the data ended, for the log line.
    endKind ending() const { return ending_; }
    // Where the next read starts.
    int64_t position() const { return offset_; }
    // The upload's wire size when the data ended.
    int64_t wireSizeAtEnd() const { return wireSize_; }

private:
    ioResult end(endKind why, error err) {
        ending_ = why;
        return {0, std::move(err)};
    }

    std::shared_ptr<localUpload> upload_;
    std::shared_ptr<fileHandle> file_;
    contextPtr until_;  // may be null: no end but the upload's own
    int64_t offset_ = 0;
    endKind ending_ = endKind::none;
    int64_t wireSize_ = 0;
};

}  // namespace moravine
