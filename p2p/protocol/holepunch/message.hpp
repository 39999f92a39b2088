#pragma once
// The DCUtR message and its framing (https://github.com/libp2p/specs/blob/master/relay/DCUtR.md,
// "RPC messages"): one HolePunch protobuf behind an unsigned-varint length, at most
// maxMessageSize bytes. The codec does no I/O; the two stream helpers at the end read and
// write exactly one frame.

#include "p2p/core/byte_stream.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/protocol/holepunch/errors.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace p2p::holepunch {

inline constexpr std::string_view protocolId = "/libp2p/dcutr";
// Largest message body either side accepts; the libp2p DCUtR spec asks implementations to refuse more.
inline constexpr size_t maxMessageSize = 4 * 1024;

// The Type enum of the protocol, with its wire values.
enum class messageType : uint32_t { connect = 100, sync = 300 };

struct holePunchMessage {
    messageType type = messageType::connect;
    std::vector<multiaddr> obsAddrs;

    friend bool operator==(const holePunchMessage&, const holePunchMessage&) = default;
};

// The protobuf bytes, without the length prefix. Addresses are taken in order while the
// body stays within maxMessageSize; the ones that would not fit are left out, so what we
// send is never refused for its size.
std::vector<uint8_t> encodeMessage(const holePunchMessage& message);
// The length-prefixed frame.
std::vector<uint8_t> encodeFrame(const holePunchMessage& message);

// Decodes one message body. errc::malformedMessage when it is not a HolePunch message or its
// type is missing or unknown. Addresses that do not decode are dropped.
result<holePunchMessage> decodeMessage(std::span<const uint8_t> body);

// Reads one frame and no byte beyond it. Errors: errc::messageTooLarge (nothing of the body
// is read), errc::malformedMessage, or the stream's error (asio::error::eof when it ends,
// even inside the frame).
awaitable<std::tuple<error_code, holePunchMessage>> asyncReadMessage(byteStream& stream);
awaitable<error_code> asyncWriteMessage(byteStream& stream, holePunchMessage message);

}  // namespace p2p::holepunch
