#pragma once
// How a byte stream of the application ends or fails, apart from the failures of what it
// reads from (those keep their own codes).

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace moravine {

enum class ioErrc {
    endOfData = 1,  // the orderly end of a stream
    unexpectedEnd,  // a stream that ended inside a unit that had to arrive whole
    shortWrite,     // a writer took fewer bytes than given without saying why
};

const boost::system::error_category& ioCategory();

inline boost::system::error_code make_error_code(ioErrc e) {
    return {static_cast<int>(e), ioCategory()};
}

}  // namespace moravine

template <>
struct boost::system::is_error_code_enum<moravine::ioErrc> : std::true_type {};
