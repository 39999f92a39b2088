#pragma once
// Starts a coroutine that nobody awaits. The stack returns errors as values, so an exception
// out of such a coroutine is a bug; it is logged (always, under "host") with `what` and the
// exception's text, and the network thread carries on serving everything else. Neither
// dropped in silence (asio::detached) nor rethrown out of io_context::run (which would end
// the thread and with it every connection).
//
// `what` must outlive the coroutine: pass a string literal.

#include "p2p/core/asio.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string_view>

namespace p2p {

// Writes the log line for an exception that ended the coroutine named `what`.
void reportUnexpected(std::string_view what, std::exception_ptr e);

// `op` is an awaitable, or a function returning one (as asio::co_spawn takes them).
template <class Executor, class Op>
void spawnLogged(const Executor& ex, Op&& op, std::string_view what) {
    asio::co_spawn(ex, std::forward<Op>(op), [what](std::exception_ptr e, auto&&...) {
        if (e) reportUnexpected(what, e);
    });
}

}  // namespace p2p
