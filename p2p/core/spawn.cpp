/*
 * Recovers an exception's text by rethrowing it locally, then logs it whatever the switches say;
 * types outside std::exception have no text to give.
 */
#include "p2p/core/spawn.hpp"

#include "p2p/core/log.hpp"

#include <fmt/format.h>

namespace p2p {

void reportUnexpected(std::string_view what, std::exception_ptr e) {
    std::string reason = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        reason = ex.what();
    } catch (...) {
    }
    log::always(log::subsystem::host, fmt::format("unexpected exception in {}: {}", what, reason));
}

}  // namespace p2p
