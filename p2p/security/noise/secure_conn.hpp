#pragma once
// An established Noise channel over a raw byte stream (libp2p noise spec, "Wire Format" and
// "Encryption and I/O"): what transport.hpp hands out once the handshake has authenticated
// the remote peer.
//
// Contract (besides byteStream's):
// - Writes larger than a frame are split into frames of at most 65519 plaintext bytes,
//   sealed in batches into one reusable buffer: one underlying write per batch.
// - Reads decrypt into an internal buffer, or straight into the caller's buffer when whole
//   frames fit, and hand out plaintext in order.
// - A frame that fails authentication, a frame too short for its tag, or running out of
//   nonces closes the raw stream; that operation and every later one on the same side
//   fails with the noise::errc. An end of stream inside a frame is errc::truncatedFrame;
//   at a frame boundary it is asio::error::eof.
// - asyncCloseWrite ends our direction of the raw stream (Noise has no close message);
//   close() closes it, and pending operations complete with operation_aborted.
// Create with std::make_shared; pending operations keep the object alive.

#include "p2p/core/connection.hpp"
#include "p2p/security/noise/framing.hpp"
#include "p2p/security/noise/handshake.hpp"

#include <memory>
#include <string>
#include <vector>

namespace p2p::noise {

class secureConn final : public secureConnection, public std::enable_shared_from_this<secureConn> {
public:
    secureConn(std::shared_ptr<byteStream> raw, transportCiphers ciphers, peerId local, peerId remote,
               std::shared_ptr<const publicKey> remoteKey, std::vector<std::string> remoteMuxers = {});

    executor getExecutor() override { return raw_->getExecutor(); }
    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override;
    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override;
    awaitable<error_code> asyncCloseWrite() override;
    void close() override;

    const peerId& localPeer() const override { return localPeer_; }
    const peerId& remotePeer() const override { return remotePeer_; }
    std::shared_ptr<const publicKey> remotePublicKey() const override { return remoteKey_; }

    // The stream muxers the remote listed in its handshake extensions, in its order of
    // preference; empty when it sent none.
    const std::vector<std::string>& remoteStreamMuxers() const { return remoteMuxers_; }

private:
    error_code failRead(error_code ec);

    std::shared_ptr<byteStream> raw_;
    frameSealer sealer_;
    frameOpener opener_;
    peerId localPeer_;
    peerId remotePeer_;
    std::shared_ptr<const publicKey> remoteKey_;
    std::vector<std::string> remoteMuxers_;
    // Sticky per direction: once a side fails it stays failed.
    error_code readError_;
    error_code writeError_;
    bool closed_ = false;
};

}  // namespace p2p::noise
