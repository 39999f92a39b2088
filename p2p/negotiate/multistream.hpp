#pragma once
// multistream-select 1.0 (libp2p multistream-select spec): picks the protocol spoken on a
// connection (security, muxer) or on a stream. Messages are a varint length, the text and a
// '\n' that the length counts.

#include "p2p/core/byte_stream.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::multistream {

inline constexpr std::string_view protocolId = "/multistream/1.0.0";
inline constexpr std::string_view notAvailable = "na";
// Protocol ids are short; anything longer is a peer gone wrong.
inline constexpr size_t maxMessageSize = 1024;
// Proposals a responder answers with "na" before it gives up on the peer.
inline constexpr int maxProposals = 32;

enum class errc {
    malformedMessage = 1,  // bad varint, missing '\n', empty
    messageTooLarge,       // longer than maxMessageSize
    notMultistream,        // the first message was not the multistream header
    noCommonProtocol,      // every proposal was refused
    unexpectedResponse,    // the responder answered with something we did not propose
    tooManyProposals,      // the initiator kept proposing unsupported protocols
};
const boost::system::error_category& category();
inline error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

// Codec, no I/O.
std::string encodeMessage(std::string_view text);

enum class decodeStatus { ok, incomplete, malformed, tooLarge };
struct decoded {
    std::string text;   // without the trailing '\n'
    size_t length = 0;  // bytes consumed
};
decodeStatus decodeMessage(std::span<const uint8_t> input, decoded& out);

// Initiator: proposes the protocols in order (the header and the first proposal in one
// write) and returns the one the responder confirmed.
awaitable<std::tuple<error_code, std::string>> asyncSelect(byteStream& stream,
                                                           std::vector<std::string> protocols);

// Responder: answers "na" until a proposal is supported, confirms it and returns it.
awaitable<std::tuple<error_code, std::string>> asyncNegotiate(
    byteStream& stream, std::function<bool(std::string_view)> supported);

}  // namespace p2p::multistream

namespace boost::system {
template <>
struct is_error_code_enum<p2p::multistream::errc> : std::true_type {};
}  // namespace boost::system
