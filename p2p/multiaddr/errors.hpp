#pragma once
// Errors of the multiaddr text and binary codecs.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace p2p {

enum class multiaddrErrc {
    empty = 1,        // no components at all
    invalidSyntax,    // text that does not start with '/' or has an empty part
    unknownProtocol,  // a protocol name or code we do not know
    missingValue,     // the input ends where a protocol's value should be
    invalidValue,     // a value that is not valid for its protocol (bad IP, port 65536, bad peer ID ...)
    truncated,        // binary input that ends inside a component
    malformedVarint,  // a code or length varint that is too long or not minimally encoded
};

const boost::system::error_category& multiaddrCategory();

inline boost::system::error_code make_error_code(multiaddrErrc e) {
    return {static_cast<int>(e), multiaddrCategory()};
}

}  // namespace p2p

template <>
struct boost::system::is_error_code_enum<p2p::multiaddrErrc> : std::true_type {};
