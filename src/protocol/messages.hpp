#pragma once
// The three messages of a transfer stream. The receiving side opens the stream and sends one
// streamRequest; the sending side answers with a streamResponse, the body (plain, or chunked
// when Streaming is set), then a streamComplete with its digest of the body.
//
// Members are written in declaration order and left out at their zero values, except
// "capability", "ok" and "sha256" of streamComplete, which are always present. Reading
// matches member names ignoring case and ignores members it does not know.

#include "src/json/json.hpp"
#include "src/json/record.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace moravine::wire {

inline constexpr std::string_view protocolId = "/moravine/file/1.4.0";

struct streamRequest {
    std::string Capability{};  // the transfer's capability token
    std::string Code{};        // the six-digit code; the terminal receiver leaves it empty

    static constexpr auto jsonFields() {
        using json::member;
        return std::tuple{member("capability", &streamRequest::Capability),
                          member("code", &streamRequest::Code, json::presence::unlessZero)};
    }
};

struct streamResponse {
    bool OK = false;           // true: the body follows; false: refused, nothing follows
    std::string Error{};       // the reason for a refusal
    std::string Name{};        // base name of the offered file
    int64_t Size = 0;          // body bytes on the wire (after any compression)
    std::string SHA256{};      // digest of the wire bytes when already known
    std::string Encoding{};    // "identity" or "gzip"
    int64_t OriginalSize = 0;  // size before compression
    bool Streaming = false;    // true: a chunked body; false: exactly Size plain bytes

    static constexpr auto jsonFields() {
        using json::member;
        constexpr auto unlessZero = json::presence::unlessZero;
        return std::tuple{member("ok", &streamResponse::OK),
                          member("error", &streamResponse::Error, unlessZero),
                          member("name", &streamResponse::Name, unlessZero),
                          member("size", &streamResponse::Size, unlessZero),
                          member("sha256", &streamResponse::SHA256, unlessZero),
                          member("encoding", &streamResponse::Encoding, unlessZero),
                          member("originalSize", &streamResponse::OriginalSize, unlessZero),
                          member("streaming", &streamResponse::Streaming, unlessZero)};
    }
};

struct streamComplete {
    std::string SHA256{};  // the sending side's digest of the body, 64 lowercase hex characters

    static constexpr auto jsonFields() { return std::tuple{json::member("sha256", &streamComplete::SHA256)}; }
};

}  // namespace moravine::wire
