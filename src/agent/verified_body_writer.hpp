#pragma once
// A download's body on its way to the browser, whose end goes out only once the transfer is
// verified. A browser takes a body of declared length for whole as soon as its last byte is
// in, so that byte is held back until the digest has matched; a mismatch or any later failure
// cuts the response one byte short, and the browser's download fails instead of looking
// complete. A body of unknown length needs no hold: it is chunked, and a cut leaves it without
// its end marker.
//
// Thread-safety: the handler's thread only, like the response writer it wraps.

#include "src/http/handler.hpp"

#include <cstdint>
#include <optional>

namespace moravine {

class verifiedBodyWriter final : public byteWriter {
public:
    // `length`: the Content-Length the response declared, if any.
    verifiedBodyWriter(http::responseWriter& w, std::optional<int64_t> length) : w_(w), left_(length) {}

    // Counts a held byte as written.
    ioResult write(std::span<const uint8_t> bytes) override;

    // The transfer is verified: sends the held byte, completing the body.
    error release();
    // The transfer failed: the response ends cut.
    void fail() { w_.cut(); }

private:
    http::responseWriter& w_;
    std::optional<int64_t> left_;  // bytes still to come before the held one, when the length is known
    std::optional<uint8_t> held_;
};

}  // namespace moravine
