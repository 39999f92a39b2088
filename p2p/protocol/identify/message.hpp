#pragma once
// The identify message and its framing (https://github.com/libp2p/specs/blob/master/identify/README.md):
// one protobuf message behind an unsigned-varint length, written by the peer being
// identified, which then ends the stream. No I/O here.

#include "p2p/core/asio.hpp"
#include "p2p/multiaddr/multiaddr.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::identify {

inline constexpr std::string_view protocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view pushProtocolId = "/ipfs/id/push/1.0.0";
// The protocol family every libp2p host announces.
inline constexpr std::string_view defaultProtocolVersion = "ipfs/0.1.0";
// Largest message we accept: room for a signed peer record and dozens of addresses
// (go-libp2p's signedIDSize).
inline constexpr size_t maxMessageSize = 8 * 1024;
// A sender may split its information over several messages on one stream (go-libp2p does
// when the signed record is large); more than this is a peer gone wrong.
inline constexpr size_t maxMessages = 4;

enum class errc {
    messageTooLarge = 1,  // a length prefix above maxMessageSize
    malformedMessage,     // a bad length prefix or bytes that are not an identify message
    truncatedMessage,     // the stream ended inside a message
    emptyStream,          // the stream ended before any message
    tooManyMessages,      // more than maxMessages on one stream
    publicKeyMismatch,    // the announced public key is not the connection's peer's
    malformedPublicKey,   // the announced public key does not decode
};
const boost::system::error_category& category();
inline error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

// What one side announces. Fields a message does not carry stay empty; listen and observed
// addresses that do not parse are dropped, as libp2p hosts do.
struct identifyInfo {
    std::optional<std::string> protocolVersion;
    std::optional<std::string> agentVersion;
    std::optional<std::vector<uint8_t>> publicKey;  // a serialised PublicKey message
    std::vector<multiaddr> listenAddrs;
    std::optional<multiaddr> observedAddr;
    std::vector<std::string> protocols;
    std::optional<std::vector<uint8_t>> signedPeerRecord;
};

// The protobuf bytes of the message, without the length prefix.
std::vector<uint8_t> encodeMessage(const identifyInfo& info);
// The length-prefixed frame written on the stream.
std::vector<uint8_t> encodeFrame(const identifyInfo& info);

// Incremental reader for the frames of one stream: feed bytes as they arrive, then call
// finish() at the end of the stream. Later messages extend earlier ones (repeated fields
// append, single fields are replaced), which is protobuf's merge and what a split sender
// relies on.
class messageReader {
public:
    messageReader();
    ~messageReader();
    messageReader(messageReader&&) noexcept;
    messageReader& operator=(messageReader&&) noexcept;

    // Consumes `bytes`; fails on the first bad frame. No more input is taken after a failure.
    error_code feed(std::span<const uint8_t> bytes);
    // The merged information, once the stream has ended on a frame boundary.
    result<identifyInfo> finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Decodes one complete message (no prefix).
result<identifyInfo> decodeMessage(std::span<const uint8_t> bytes);

// Checks an announced key against the peer the connection authenticated. A message
// without a key passes: the secure channel has authenticated the peer already.
error_code checkPublicKey(const identifyInfo& info, const peerId& remote);

}  // namespace p2p::identify

namespace boost::system {
template <>
struct is_error_code_enum<p2p::identify::errc> : std::true_type {};
}  // namespace boost::system
