#pragma once
// The registry's refusals and failures. Their messages are the texts the HTTP routes answer
// with; the routes pick the status by the code (503 for busy and unavailable).

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace moravine {

enum class registryErrc {
    invalidMetadata = 1,  // a create whose fields exceed the record's bounds
    busy,                 // the registry is full (transfers or stored bytes), or its store is
    alreadyClaimed,       // a claim of a code that a receiver claimed before
    notFound,             // no live transfer has the code
    invalidCapability,    // a finalize with another capability than the sender's
    unavailable,          // the shared store cannot be reached or did not answer in time
};

const boost::system::error_category& registryCategory();

inline boost::system::error_code make_error_code(registryErrc e) {
    return {static_cast<int>(e), registryCategory()};
}

// A refusal of the shared store itself, apart from its connection failures.
enum class storeErrc {
    full = 1,  // the store reached its memory limit ("OOM" with the noeviction policy)
};

const boost::system::error_category& storeCategory();

inline boost::system::error_code make_error_code(storeErrc e) {
    return {static_cast<int>(e), storeCategory()};
}

}  // namespace moravine

template <>
struct boost::system::is_error_code_enum<moravine::registryErrc> : std::true_type {};
template <>
struct boost::system::is_error_code_enum<moravine::storeErrc> : std::true_type {};
