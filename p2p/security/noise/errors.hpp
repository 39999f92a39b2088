#pragma once
// Errors of the Noise security transport: handshake failures, authentication failures of
// the encrypted channel, and misuse of the state machine.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p::noise {

enum class errc {
    malformedMessage = 1,  // a handshake message shorter than the keys it must carry
    decryptFailed,         // a ciphertext failed authentication (tampered, or wrong keys)
    invalidKey,            // the remote's X25519 key gives no usable shared secret
    nonceExhausted,        // 2^64-1 messages in one direction: the nonce would repeat
    messageTooLarge,       // a message would not fit the 65535-byte Noise limit
    unexpectedMessage,     // a handshake step out of order, or after a failure
    malformedPayload,      // the handshake payload is not a usable NoiseHandshakePayload
    invalidSignature,      // identity_sig does not sign the remote's static key
    peerIdMismatch,        // the remote authenticated as another peer than the one dialled
    frameTooShort,         // a transport frame too short to hold its authentication tag
    truncatedFrame,        // the stream ended in the middle of a frame
    handshakeTimeout,      // the handshake did not finish in time
    libraryFailure,        // OpenSSL refused an operation
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace p2p::noise

template <>
struct boost::system::is_error_code_enum<p2p::noise::errc> : std::true_type {};
