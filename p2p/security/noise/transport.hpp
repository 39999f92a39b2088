#pragma once
// The libp2p Noise security transport, "/noise" (libp2p noise spec): the XX handshake over
// any byteStream, then a secureConn.
//
//   initiator (dialler)                 responder (listener)
//   1. -> e                             1. read message 0
//   2. read <- e, ee, s, es + payload   2. <- e, ee, s, es + our payload
//      verify it; check expected peer   3. read -> s, se + payload; verify it
//   3. -> s, se + our payload           4. split
//   4. split
//
// Every handshake message is framed with a 2-byte big-endian length. One static X25519 key
// and its signature by the host key serve every handshake of a transport (libp2p noise
// allows this; the static key is never stored). Handshakes may run concurrently, each on its raw
// stream's executor. On any failure the raw stream is closed; errors come from errors.hpp
// (errc::peerIdMismatch for another peer than `expected`, errc::invalidSignature,
// errc::handshakeTimeout once handshakeTimeout has passed) or from the raw stream.

#include "p2p/core/transport.hpp"
#include "p2p/crypto/private_key.hpp"
#include "p2p/security/noise/handshake.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace p2p::noise {

inline constexpr std::string_view protocolId = "/noise";
// A silent or stalling peer cannot hold a handshake, and its socket, longer than this.
inline constexpr std::chrono::seconds defaultHandshakeTimeout{30};

struct transportOptions {
    std::chrono::steady_clock::duration handshakeTimeout = defaultHandshakeTimeout;
    // Stream muxers to advertise in the handshake extensions; none by default.
    std::vector<std::string> streamMuxers;
};

class noiseTransport : public securityTransport, public std::enable_shared_from_this<noiseTransport> {
public:
    static boost::system::result<std::shared_ptr<noiseTransport>> create(const privateKey& hostKey,
                                                                         transportOptions options = {});

    std::string_view protocolId() const override { return noise::protocolId; }
    awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> asyncSecureOutbound(
        std::shared_ptr<byteStream> raw, std::optional<peerId> expected) override;
    awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> asyncSecureInbound(
        std::shared_ptr<byteStream> raw) override;

    const peerId& localPeer() const { return local_; }

private:
    noiseTransport(peerId local, dhKeyPair staticKey, std::vector<uint8_t> payload,
                   std::chrono::steady_clock::duration timeout)
        : local_(std::move(local)),
          static_(std::move(staticKey)),
          payload_(std::move(payload)),
          handshakeTimeout_(timeout) {}

    awaitable<std::tuple<error_code, std::shared_ptr<secureConnection>>> secure(
        std::shared_ptr<byteStream> raw, role r, std::optional<peerId> expected);

    peerId local_;
    dhKeyPair static_;
    // Our serialised handshake payload: the same in message 1 or 2, whichever we send.
    std::vector<uint8_t> payload_;
    std::chrono::steady_clock::duration handshakeTimeout_;
};

}  // namespace p2p::noise
