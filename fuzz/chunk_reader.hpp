#pragma once
// A byteReader over the fuzz input that hands it out in reads of at most a chosen size, as a
// socket or a peer stream would, then ends.

#include "src/util/io.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace moravine::fuzzing {

class chunkReader final : public byteReader {
public:
    chunkReader(std::span<const uint8_t> input, size_t chunk)
        : input_(input), chunk_(std::max<size_t>(chunk, 1)) {}

    ioResult read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        if (input_.empty()) return {0, endOfData()};
        size_t n = std::min({buffer.size(), input_.size(), chunk_});
        std::memcpy(buffer.data(), input_.data(), n);
        input_ = input_.subspan(n);
        return {n, {}};
    }

    // Bytes not read yet.
    size_t left() const { return input_.size(); }

private:
    std::span<const uint8_t> input_;
    size_t chunk_;
};

}  // namespace moravine::fuzzing
