#pragma once
// Reads an upload's cache file while it may still grow: a read waits (on the upload's
// `changed`, never polling) until bytes at its position have arrived contiguously from the
// start, the upload is finalized (then the end of the data) or it fails (then its failure).
// It never reads past the wire size once that binds (readableBytes): bytes beyond the
// finalized size are not part of the transfer.
// With a context, a read also ends when the context does (a browser that went away while the
// upload stalled), with the context's error.

#include "src/agent/local_upload.hpp"
#include "src/sync/context.hpp"
#include "src/util/io.hpp"

#include <memory>

namespace moravine {

class localUploadReader final : public byteReader {
public:
    // `file` is the caller's own handle on the cache file, opened read-only.
    localUploadReader(std::shared_ptr<localUpload> upload, std::shared_ptr<fileHandle> file,
                      int64_t offset = 0, contextPtr ctx = nullptr)
        : upload(std::move(upload)), file(std::move(file)), offset(offset), ctx(std::move(ctx)) {}
    ioResult read(std::span<uint8_t> buffer) override;

    std::shared_ptr<localUpload> upload;
    std::shared_ptr<fileHandle> file;
    int64_t offset = 0;
    contextPtr ctx;  // may be null: no end but the upload's own
};

}  // namespace moravine
