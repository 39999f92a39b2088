/*
 * Runs the Noise XX handshake over a raw stream and wraps the result in a secureConn. create()
 * makes the static key and the signed payload once; each call to secure() then builds its own
 * handshakeState from them and drives the messages for its role through the helpers below. A timer
 * runs beside the handshake and ends it by closing the stream. The steps after the first error are
 * skipped, and a single exit at the end closes the stream and reports that error.
 */
#include "p2p/security/noise/transport.hpp"

#include "p2p/security/noise/errors.hpp"
#include "p2p/security/noise/framing.hpp"
#include "p2p/security/noise/payload.hpp"
#include "p2p/security/noise/secure_conn.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace p2p::noise {

namespace {

using secureResult = std::tuple<error_code, std::shared_ptr<secureConnection>>;

// Writes the next handshake message with its length prefix in one write.
awaitable<error_code> writeMessage(byteStream& raw, handshakeState& state, std::span<const uint8_t> payload) {
    // The frame starts with room for the prefix and the state appends the message behind it, so
    // the length is known only afterwards. An initiator's empty message 0 is 32 bytes, giving a
    // 34-byte frame with prefix 00 20.
    std::vector<uint8_t> frame(lengthPrefixSize);
    if (auto ec = state.writeMessage(payload, frame)) co_return ec;
    putLength(frame.data(), frame.size() - lengthPrefixSize);
    co_return co_await raw.asyncWrite(asio::buffer(frame));
}

// Reads one length-prefixed handshake message and returns the payload it carried.
awaitable<std::tuple<error_code, std::vector<uint8_t>>> readMessage(byteStream& raw, handshakeState& state) {
    std::array<uint8_t, lengthPrefixSize> prefix;
    auto ec = co_await asyncReadExact(raw, asio::buffer(prefix));
    if (ec) co_return std::tuple{ec, std::vector<uint8_t>()};
    std::vector<uint8_t> message(getLength(prefix.data()));
    ec = co_await asyncReadExact(raw, asio::buffer(message));
    // An end of stream while reading the prefix is passed on as it is; here a length was already
    // announced, so it means a cut message.
    if (ec == asio::error::eof) ec = errc::truncatedFrame;
    if (ec) co_return std::tuple{ec, std::vector<uint8_t>()};
    auto payload = state.readMessage(message);
    if (!payload) co_return std::tuple{payload.error(), std::vector<uint8_t>()};
    co_return std::tuple{error_code{}, std::move(*payload)};
}

// Reads the message that carries the remote's payload and authenticates it.
awaitable<std::tuple<error_code, remoteIdentity>> readIdentity(byteStream& raw, handshakeState& state) {
    auto [ec, payload] = co_await readMessage(raw, state);
    if (ec) co_return std::tuple{ec, remoteIdentity{}};
    // verifyPayload needs the static key that came with this message, and dereferencing an empty
    // optional would be undefined.
    if (!state.remoteStatic()) co_return std::tuple{error_code(errc::unexpectedMessage), remoteIdentity{}};
    auto identity = verifyPayload(payload, *state.remoteStatic());
    if (!identity) co_return std::tuple{identity.error(), remoteIdentity{}};
    co_return std::tuple{error_code{}, std::move(*identity)};
}

}  // namespace

boost::system::result<std::shared_ptr<noiseTransport>> noiseTransport::create(const privateKey& hostKey,
                                                                              transportOptions options) {
    auto staticKey = dhKeyPair::generate();
    if (!staticKey) return staticKey.error();
    // The signature covers only the static key, not anything of a single connection, which is why
    // one payload can serve every handshake.
    auto payload = makePayload(hostKey, staticKey->publicKey(), options.streamMuxers);
    if (!payload) return payload.error();
    // A payload too large for message 1 (a huge key, very many muxers) is a configuration error.
    if (payload->size() + handshakeState::secondMessageOverhead > maxMessageSize)
        return errc::messageTooLarge;
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<noiseTransport>(new noiseTransport(hostKey.peerId(), std::move(*staticKey),
                                                              std::move(*payload), options.handshakeTimeout));
}

awaitable<secureResult> noiseTransport::asyncSecureOutbound(std::shared_ptr<byteStream> raw,
                                                            std::optional<peerId> expected) {
    co_return co_await secure(std::move(raw), role::initiator, std::move(expected));
}

awaitable<secureResult> noiseTransport::asyncSecureInbound(std::shared_ptr<byteStream> raw) {
    co_return co_await secure(std::move(raw), role::responder, std::nullopt);
}

awaitable<secureResult> noiseTransport::secure(std::shared_ptr<byteStream> raw, role r,
                                               std::optional<peerId> expected) {
    // Keeps static_, payload_ and local_ alive while the coroutine is suspended.
    auto self = shared_from_this();
    // The timer closes the raw stream, which fails whatever read or write is pending. `done`
    // stops a timer that fired just as the handshake finished from closing a live channel.
    auto done = std::make_shared<bool>(false);
    auto timedOut = std::make_shared<bool>(false);
    asio::steady_timer timer(raw->getExecutor(), handshakeTimeout_);
    // The handler may still run after this coroutine has ended, so it shares ownership of the two
    // flags and holds the stream only weakly.
    timer.async_wait([weak = std::weak_ptr<byteStream>(raw), done, timedOut](error_code ec) {
        if (ec || *done) return;
        *timedOut = true;
        if (auto stream = weak.lock()) stream->close();
    });

    handshakeState state(r, static_);
    remoteIdentity identity;
    error_code ec;
    if (r == role::initiator) {
        ec = co_await writeMessage(*raw, state, {});
        if (!ec) std::tie(ec, identity) = co_await readIdentity(*raw, state);
        // Checked before message 2 is written, so a wrong peer never receives our static key or
        // payload.
        if (!ec && expected && identity.id != *expected) ec = errc::peerIdMismatch;
        if (!ec) ec = co_await writeMessage(*raw, state, payload_);
    } else {
        // Message 0 carries no payload from libp2p initiators; whatever is there is ignored.
        std::vector<uint8_t> ignored;
        std::tie(ec, ignored) = co_await readMessage(*raw, state);
        // The responder sends its identity first and learns the initiator's only from the next
        // message, so it has no expected id to compare.
        if (!ec) ec = co_await writeMessage(*raw, state, payload_);
        if (!ec) std::tie(ec, identity) = co_await readIdentity(*raw, state);
    }
    *done = true;
    timer.cancel();
    // Replaces the stream error caused by the timer's close, and also a success, since the stream
    // is already closed by then.
    if (*timedOut) ec = errc::handshakeTimeout;

    boost::system::result<transportCiphers> ciphers = errc::unexpectedMessage;
    if (!ec) {
        ciphers = state.split();
        if (!ciphers) ec = ciphers.error();
    }
    if (ec) {
        raw->close();
        co_return secureResult{ec, nullptr};
    }
    // raw is moved only here, after its last use; the error path above still needs it to close the
    // stream.
    auto conn =
        std::make_shared<secureConn>(std::move(raw), std::move(*ciphers), local_, std::move(identity.id),
                                     std::move(identity.key), std::move(identity.streamMuxers));
    co_return secureResult{error_code{}, std::move(conn)};
}

}  // namespace p2p::noise
