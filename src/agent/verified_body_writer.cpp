/*
 * Counts a body down to its declared length and keeps the final byte in held_ until release()
 * sends it.
 */
#include "src/agent/verified_body_writer.hpp"

namespace moravine {

ioResult verifiedBodyWriter::write(std::span<const uint8_t> bytes) {
    // At left_ 0 an empty write would otherwise get as far as bytes.size() - 1 and wrap around.
    if (bytes.empty()) return {};
    if (!left_ || static_cast<int64_t>(bytes.size()) < *left_) {
        ioResult put = w_.write(bytes);
        if (left_) *left_ -= static_cast<int64_t>(put.count);
        return put;
    }
    if (held_ || static_cast<int64_t>(bytes.size()) > *left_) {
        return {0, error("http: wrote more than the declared Content-Length")};
    }
    // These bytes reach the declared length: all but the last go now.
    ioResult put = w_.write(bytes.first(bytes.size() - 1));
    *left_ -= static_cast<int64_t>(put.count);
    if (put.err || put.count < bytes.size() - 1) return put;
    // For 10 declared bytes written as 4 and 6, nine are sent and the tenth waits here.
    held_ = bytes.back();
    *left_ -= 1;
    return {bytes.size(), {}};
}

error verifiedBodyWriter::release() {
    if (!held_) return {};
    const uint8_t last = *held_;
    held_.reset();
    ioResult put = w_.write(std::span<const uint8_t>(&last, 1));
    return put.err;
}

}  // namespace moravine
