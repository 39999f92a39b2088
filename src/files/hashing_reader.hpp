#pragma once
// A reader that feeds every byte it hands out into a SHA-256 digest, and optionally stops
// after a given number of bytes (the end of a plain body, so what follows it on the stream
// stays unread). Receivers hash the wire bytes this way while they pass, before any decoder
// sees them, so verification costs no second pass.
//
// Contract: one thread at a time; the source and the hasher must outlive the reader.

#include "src/files/sha256_hasher.hpp"
#include "src/util/io.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace moravine {

class hashingReader final : public byteReader {
public:
    // With `limit`, the reader reports the end of the data once that many bytes have passed;
    // a negative limit counts as none at all.
    hashingReader(byteReader& source, sha256Hasher& hasher, std::optional<int64_t> limit = std::nullopt)
        : source_(source), hasher_(hasher), left_(limit ? std::max<int64_t>(*limit, 0) : -1) {}

    ioResult read(std::span<uint8_t> buffer) override {
        if (left_ == 0) return {0, endOfData()};
        if (left_ > 0 && static_cast<uint64_t>(left_) < buffer.size())
            buffer = buffer.first(static_cast<size_t>(left_));
        ioResult got = source_.read(buffer);
        if (got.count > 0) {
            hasher_.update({buffer.data(), got.count});
            passed_ += static_cast<int64_t>(got.count);
            if (left_ > 0) left_ -= static_cast<int64_t>(got.count);
        }
        return got;
    }

    // The bytes handed out so far.
    int64_t passed() const { return passed_; }

private:
    byteReader& source_;
    sha256Hasher& hasher_;
    int64_t left_;  // -1: no limit
    int64_t passed_ = 0;
};

// What copyThrough moved and how it ended.
struct copyOutcome {
    int64_t written = 0;
    error err;                 // the first read or write error; none at the end of the data
    bool writeFailed = false;  // the error came from the writer
};

// Copies `from` into `to` through `buffer` until the end of the data or the first error.
inline copyOutcome copyThrough(byteReader& from, byteWriter& to, std::span<uint8_t> buffer) {
    copyOutcome out;
    for (;;) {
        ioResult got = from.read(buffer);
        if (got.count > 0) {
            ioResult put = to.write({buffer.data(), got.count});
            out.written += static_cast<int64_t>(put.count);
            if (put.err || put.count < got.count) {
                out.err = put.err ? put.err : shortWrite();
                out.writeFailed = true;
                return out;
            }
        }
        if (got.err) {
            if (!isEndOfData(got.err)) out.err = got.err;
            return out;
        }
    }
}

}  // namespace moravine
