#pragma once
// In-memory byte streams for tests of code written against byteReader / byteWriter.

#include "src/util/io.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moravine::testing {

std::vector<uint8_t> toBytes(std::string_view text);
std::string toText(std::span<const uint8_t> bytes);

// Hands out `bytes`, at most `perRead` bytes per call, then reports `ending` (endOfData() by
// default, or any error such as a reset). Counts its calls so tests can check that a
// reader did not touch the stream.
class memoryReader : public byteReader {
public:
    explicit memoryReader(std::vector<uint8_t> bytes, size_t perRead = std::numeric_limits<size_t>::max(),
                          error ending = endOfData());
    explicit memoryReader(std::string_view text, size_t perRead = std::numeric_limits<size_t>::max(),
                          error ending = endOfData());

    ioResult read(std::span<uint8_t> buffer) override;

    size_t position() const { return position_; }
    size_t remaining() const { return bytes_.size() - position_; }
    size_t calls() const { return calls_; }

private:
    std::vector<uint8_t> bytes_;
    size_t perRead_;
    error ending_;
    size_t position_ = 0;
    size_t calls_ = 0;
};

// Records every write on its own, so tests can tell "one write" from "two writes".
class recordingWriter : public byteWriter {
public:
    ioResult write(std::span<const uint8_t> bytes) override;

    const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
    // All bytes written, joined.
    std::vector<uint8_t> bytes() const;

private:
    std::vector<std::vector<uint8_t>> writes_;
};

// Accepts `goodWrites` writes (recording them), then misbehaves on every later write:
// either fails with `failure`, or, when `failure` is empty, accepts only `shortBy` bytes
// fewer than given and reports no error.
class faultyWriter : public byteWriter {
public:
    faultyWriter(size_t goodWrites, error failure, size_t shortBy = 1);

    ioResult write(std::span<const uint8_t> bytes) override;

    const recordingWriter& accepted() const { return accepted_; }
    size_t calls() const { return calls_; }

private:
    size_t goodWrites_;
    error failure_;
    size_t shortBy_;
    size_t calls_ = 0;
    recordingWriter accepted_;
};

}  // namespace moravine::testing
