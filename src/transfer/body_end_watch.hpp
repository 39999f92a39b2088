#pragma once
// Notes when a download's body has been read whole from its source: `size` bytes, or the
// source's end. It is set on the thread that reads the source, before those last bytes can
// reach the browser, so a browser that leaves after the last byte always finds it set, and
// the download can tell "left early" (stop at once) from "left at the end" (still verify).
//
// Thread-safety: one reading thread; `whole` may be read from any thread.

#include "src/util/io.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace moravine {

// How long verification may still take once the whole body is in and the browser has gone:
// a sender sends its completion frame, and an upload is finalized, as soon as the digest is
// complete, so this covers hashing what was not hashed yet and the coordinator's answer.
inline constexpr std::chrono::seconds completionGrace{30};

class bodyEndWatch final : public byteReader {
public:
    // Without a size only the source's end counts.
    bodyEndWatch(byteReader& source, std::atomic<bool>& whole, std::optional<int64_t> size)
        : source_(source), whole_(whole), left_(size) {
        if (left_ && *left_ <= 0) whole_ = true;
    }
    ioResult read(std::span<uint8_t> buffer) override {
        ioResult r = source_.read(buffer);
        if (left_) *left_ -= static_cast<int64_t>(r.count);
        if ((left_ && *left_ <= 0) || isEndOfData(r.err)) whole_ = true;
        return r;
    }

private:
    byteReader& source_;
    std::atomic<bool>& whole_;
    std::optional<int64_t> left_;
};

}  // namespace moravine
