#pragma once
// Errors of identity keys and peer IDs.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p {

enum class cryptoErrc {
    invalidPeerId = 1,   // text or bytes that are not a peer ID
    malformedKey,        // key bytes that do not decode as the key type says
    unsupportedKeyType,  // a key type we cannot decode, or cannot use for this operation
    unsupportedKeySize,  // an RSA key outside the sizes we accept
    keyMismatch,         // the public half stored with a private key does not belong to it
    randomFailure,       // the system's secure random source failed
    libraryFailure,      // OpenSSL refused an operation on a valid key
};

const boost::system::error_category& cryptoCategory();

inline boost::system::error_code make_error_code(cryptoErrc e) {
    return {static_cast<int>(e), cryptoCategory()};
}

}  // namespace p2p

template <>
struct boost::system::is_error_code_enum<p2p::cryptoErrc> : std::true_type {};
