#pragma once
// How the waits of the application's own synchronisation end: a pipe whose other end is
// closed, a context cancelled or past its deadline.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace moravine {

enum class syncErrc {
    closedPipe = 1,    // a read or write on a pipe whose other end was closed
    canceled,          // the context was cancelled
    deadlineExceeded,  // the context's deadline passed
};

const boost::system::error_category& syncCategory();

inline boost::system::error_code make_error_code(syncErrc e) {
    return {static_cast<int>(e), syncCategory()};
}

}  // namespace moravine

template <>
struct boost::system::is_error_code_enum<moravine::syncErrc> : std::true_type {};
