#include "src/agent/local_upload_reader.hpp"

#include <algorithm>

namespace moravine {

ioResult localUploadReader::read(std::span<uint8_t> buffer) {
    if (buffer.empty()) return {};
    for (;;) {
        int64_t readable = 0;
        std::string failed;
        bool finalized = false;
        {
            // The wake-up takes the upload's lock, so it cannot slip in between the predicate's
            // check and the wait.
            context::registration ended;
            if (ctx) {
                ended = ctx->onDone([u = upload] {
                    std::lock_guard wake(u->mu);
                    u->changed.notify_all();
                });
            }
            std::unique_lock lock(upload->mu);
            upload->changed.wait(lock, [&] {
                return offset < upload->readableBytes() || !upload->failed.empty() || upload->finalized ||
                       (ctx && ctx->isDone());
            });
            if (ctx && ctx->isDone() && offset >= upload->readableBytes() && upload->failed.empty() &&
                !upload->finalized) {
                return {0, ctx->err()};
            }
            readable = upload->readableBytes();
            failed = upload->failed;
            finalized = upload->finalized;
        }
        if (!failed.empty()) return {0, error(failed)};
        if (offset < readable) {
            const auto want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(buffer.size()), readable - offset));
            auto got = file->readAt(buffer.first(want), offset);
            if (got && *got > 0) {
                offset += static_cast<int64_t>(*got);
                return {*got, {}};
            }
            if (!got) return {0, got.err()};
            // Recorded bytes missing from the file: it was cut behind the agent's back.
            // Waiting again would spin, since the condition already holds.
            return {0, error("upload file is shorter than reported")};
        }
        if (finalized) return {0, endOfData()};
    }
}

}  // namespace moravine
