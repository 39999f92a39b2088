#pragma once
// The vocabulary every part of the stack shares: error codes, awaitables, and the
// completion token that turns errors into values (`auto [ec, n] = co_await ...;`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <tuple>

namespace p2p {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
template <class T>
using result = boost::system::result<T>;
template <class T>
using awaitable = asio::awaitable<T>;
using executor = asio::any_io_executor;

// Completion token for coroutines: errors come back as values, never as exceptions.
inline constexpr auto useAwaitable = asio::as_tuple(asio::use_awaitable);

using ioResult = std::tuple<error_code, size_t>;

}  // namespace p2p
