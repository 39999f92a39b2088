/*
 * Fills the caller's buffer by repeated short reads, stopping at the first error; an empty buffer
 * succeeds without touching the stream.
 */
#include "p2p/core/byte_stream.hpp"

namespace p2p {

awaitable<error_code> asyncReadExact(byteStream& stream, asio::mutable_buffer buffer) {
    auto* data = static_cast<char*>(buffer.data());
    size_t got = 0;
    while (got < buffer.size()) {
        auto [ec, n] = co_await stream.asyncReadSome(asio::buffer(data + got, buffer.size() - got));
        got += n;
        if (ec) co_return ec;
    }
    co_return error_code{};
}

}  // namespace p2p
