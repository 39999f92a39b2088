/*
 * Provides scripted streams: the reader hands out stored bytes in pieces of a chosen size, and the
 * writers keep what they accepted. The faulty writer stores through a recording writer, so
 * shortened writes are recorded too.
 */
#include "tests/support/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace moravine::testing {

std::vector<uint8_t> toBytes(std::string_view text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string toText(std::span<const uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A perRead of 0 becomes 1, since reads of no bytes without an error would never reach the end.
memoryReader::memoryReader(std::vector<uint8_t> bytes, size_t perRead, error ending)
    : bytes_(std::move(bytes)), perRead_(perRead == 0 ? 1 : perRead), ending_(std::move(ending)) {}

memoryReader::memoryReader(std::string_view text, size_t perRead, error ending)
    : memoryReader(toBytes(text), perRead, std::move(ending)) {}

ioResult memoryReader::read(std::span<uint8_t> buffer) {
    ++calls_;
    if (buffer.empty()) return {};
    if (position_ == bytes_.size()) return {0, ending_};
    // With 10 bytes, perRead 4 and a buffer of 8, the calls give 4, 4 and 2 bytes; each later call
    // gives 0 and the ending.
    size_t n = std::min({buffer.size(), perRead_, bytes_.size() - position_});
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return {n, {}};
}

ioResult recordingWriter::write(std::span<const uint8_t> bytes) {
    writes_.emplace_back(bytes.begin(), bytes.end());
    return {bytes.size(), {}};
}

std::vector<uint8_t> recordingWriter::bytes() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
    return all;
}

faultyWriter::faultyWriter(size_t goodWrites, error failure, size_t shortBy)
    : goodWrites_(goodWrites), failure_(std::move(failure)), shortBy_(shortBy) {}

ioResult faultyWriter::write(std::span<const uint8_t> bytes) {
    ++calls_;
    if (calls_ <= goodWrites_) return accepted_.write(bytes);
    if (failure_) return {0, failure_};
    // Avoids wrapping below zero: with shortBy 3, 5 bytes become 2, and 2 bytes become 0.
    size_t n = bytes.size() > shortBy_ ? bytes.size() - shortBy_ : 0;
    accepted_.write(bytes.first(n));
    return {n, {}};
}

}  // namespace moravine::testing
