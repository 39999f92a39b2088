#pragma once
// Errors of the text and binary codecs shared by peer IDs, keys and multiaddresses.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p {

enum class encodingErrc {
    invalidCharacter = 1,  // a character outside the alphabet of the encoding
    invalidLength,         // a length that the encoding cannot produce, or one over a limit
    unsupportedBase,       // a multibase prefix we do not decode
    truncated,             // the input ends inside a length-prefixed field or varint
    malformedVarint,       // a varint that is too long or not minimally encoded
    trailingBytes,         // bytes left after a value that must fill its input
    unsupportedHash,       // a multihash function we do not accept here
    invalidDigestLength,   // a multihash digest of the wrong length for its function
};

const boost::system::error_category& encodingCategory();

inline boost::system::error_code make_error_code(encodingErrc e) {
    return {static_cast<int>(e), encodingCategory()};
}

}  // namespace p2p

template <>
struct boost::system::is_error_code_enum<p2p::encodingErrc> : std::true_type {};
