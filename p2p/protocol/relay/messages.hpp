#pragma once
// Circuit relay v2 messages and their framing
// (https://github.com/libp2p/specs/blob/master/relay/circuit-v2.md): one protobuf message
// behind an unsigned-varint length, at most maxMessageSize bytes. The codec does no I/O; the
// two stream helpers at the end read and write exactly one frame.

#include "p2p/core/byte_stream.hpp"
#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/protocol/relay/errors.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace p2p::relay {

inline constexpr std::string_view hopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view stopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";
// Largest message either side accepts, as every libp2p implementation does.
inline constexpr size_t maxMessageSize = 4096;

// The Status enum of the protocol, with its wire values.
enum class status : uint32_t {
    unused = 0,
    ok = 100,
    reservationRefused = 200,
    resourceLimitExceeded = 201,
    permissionDenied = 202,
    connectionFailed = 203,
    noReservation = 204,
    malformedMessage = 400,
    unexpectedMessage = 401,
};

// What a non-OK status answered by a remote means to us.
error_code statusError(status s);

// The limits a relay applies to a relayed connection; an absent field or 0 means none.
struct limit {
    std::optional<uint32_t> duration;  // seconds
    std::optional<uint64_t> data;      // bytes in each direction

    friend bool operator==(const limit&, const limit&) = default;
};

struct peerInfo {
    peerId id;
    std::vector<multiaddr> addrs;

    friend bool operator==(const peerInfo&, const peerInfo&) = default;
};

struct reservationInfo {
    uint64_t expire = 0;  // Unix time, seconds
    std::vector<multiaddr> addrs;
    std::optional<std::vector<uint8_t>> voucher;  // a signed envelope, still unchecked

    friend bool operator==(const reservationInfo&, const reservationInfo&) = default;
};

enum class hopType { reserve = 0, connect = 1, status = 2 };

struct hopMessage {
    hopType type = hopType::reserve;
    std::optional<peerInfo> peer;
    std::optional<reservationInfo> reservation;
    std::optional<relay::limit> limit;
    std::optional<relay::status> status;

    friend bool operator==(const hopMessage&, const hopMessage&) = default;
};

enum class stopType { connect = 0, status = 1 };

struct stopMessage {
    stopType type = stopType::connect;
    std::optional<peerInfo> peer;
    std::optional<relay::limit> limit;
    std::optional<relay::status> status;

    friend bool operator==(const stopMessage&, const stopMessage&) = default;
};

// The protobuf bytes, without the length prefix.
std::vector<uint8_t> encodeMessage(const hopMessage& message);
std::vector<uint8_t> encodeMessage(const stopMessage& message);
// The length-prefixed frame.
std::vector<uint8_t> encodeFrame(const hopMessage& message);
std::vector<uint8_t> encodeFrame(const stopMessage& message);

// Decodes one message body. errc::malformedMessage when it is not a message of the kind, has
// no type, or carries a peer ID that does not decode. Addresses that do not decode are
// dropped; a status value we do not know leaves `status` empty.
result<hopMessage> decodeHopMessage(std::span<const uint8_t> body);
result<stopMessage> decodeStopMessage(std::span<const uint8_t> body);

// Reads one frame and no byte beyond it (what follows belongs to the relayed connection).
// Errors: errc::messageTooLarge, errc::malformedMessage for a bad length prefix, the
// stream's error (asio::error::eof when it ends, even inside the frame).
awaitable<std::tuple<error_code, std::vector<uint8_t>>> asyncReadFrame(byteStream& stream);
awaitable<std::tuple<error_code, hopMessage>> asyncReadHopMessage(byteStream& stream);
awaitable<std::tuple<error_code, stopMessage>> asyncReadStopMessage(byteStream& stream);

// Ends our side of a finished exchange and waits for the peer to end its own, so that a
// reset does not overtake our last message. A peer that sends more than a message's worth
// instead is reset. The caller bounds the wait (streamDeadline).
awaitable<void> asyncFinishStream(std::shared_ptr<byteStream> stream);

}  // namespace p2p::relay
