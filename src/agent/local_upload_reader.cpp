#include "src/agent/local_upload_reader.hpp"

#include <algorithm>

namespace moravine {

ioResult localUploadReader::read(std::span<uint8_t> buffer) {
    if (buffer.empty()) return {};
    auto state = upload_->waitReadable(offset_, until_);
    if (!state) return end(endKind::stopped, until_->err());
    wireSize_ = state->wireSize;
    if (!state->failed.empty()) return end(endKind::uploadFailed, error(state->failed));
    if (offset_ < state->readable) {
        const auto want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(buffer.size()), state->readable - offset_));
        auto got = file_->readAt(buffer.first(want), offset_);
        if (!got) return end(endKind::readFailed, got.err());
        // Recorded bytes missing from the file: it was cut behind the agent's back. Waiting
        // again would spin, since the condition already holds.
        if (*got == 0) return end(endKind::readFailed, error("upload file is shorter than reported"));
        offset_ += static_cast<int64_t>(*got);
        return {*got, {}};
    }
    return end(endKind::finalized, endOfData());
}

}  // namespace moravine
