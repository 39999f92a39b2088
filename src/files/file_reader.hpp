#pragma once
// A file read from its current offset as a byteReader: the end of the file is the end of the
// data, read errors come as the file handle words them ("read PATH: ...").
//
// Contract: one thread at a time; the handle must outlive the reader.

#include "src/files/files.hpp"
#include "src/util/io.hpp"

namespace moravine {

class fileReader final : public byteReader {
public:
    explicit fileReader(fileHandle& file) : file_(file) {}

    ioResult read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        auto n = file_.read(buffer);
        if (!n) return {0, n.err()};
        if (*n == 0) return {0, endOfData()};
        return {*n, {}};
    }

private:
    fileHandle& file_;
};

}  // namespace moravine
