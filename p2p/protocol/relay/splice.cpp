#include "p2p/protocol/relay/splice.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <vector>

namespace p2p::relay {

namespace {

constexpr size_t startingBuffer = 4096;

struct pumpResult {
    uint64_t bytes = 0;
    error_code ec;
};

awaitable<pumpResult> pump(std::shared_ptr<byteStream> from, std::shared_ptr<byteStream> to,
                           size_t bufferSize, std::shared_ptr<error_code> first,
                           std::atomic<uint64_t>* carried) {
    // The buffer starts small and doubles each time a read fills it: an idle or slow circuit
    // holds little, a busy one moves large pieces.
    std::vector<uint8_t> buffer(std::min(bufferSize, startingBuffer));
    pumpResult out;
    while (true) {
        auto [rec, n] = co_await from->asyncReadSome(asio::buffer(buffer));
        if (n == buffer.size() && buffer.size() < bufferSize)
            buffer.resize(std::min(bufferSize, 2 * buffer.size()));
        if (n > 0) {
            auto wec = co_await to->asyncWrite(asio::buffer(buffer.data(), n));
            if (wec) {
                out.ec = wec;
                break;
            }
            out.bytes += n;
            if (carried) carried->fetch_add(n, std::memory_order_relaxed);
        }
        if (rec == asio::error::eof) {
            out.ec = co_await to->asyncCloseWrite();
            if (!out.ec) co_return out;
            break;
        }
        if (rec) {
            out.ec = rec;
            break;
        }
    }
    // A broken direction breaks the connection: reset both sides, which also wakes the
    // other pump from its read (whose error is only a consequence of this one).
    if (!*first) *first = out.ec;
    from->close();
    to->close();
    co_return out;
}

}  // namespace

awaitable<spliceResult> asyncSplice(std::shared_ptr<byteStream> a, std::shared_ptr<byteStream> b,
                                    size_t bufferSize, std::atomic<uint64_t>* carried) {
    using namespace asio::experimental::awaitable_operators;
    // Neither pump throws, so && waits for both to finish.
    auto first = std::make_shared<error_code>();
    auto [forward, backward] =
        co_await (pump(a, b, bufferSize, first, carried) && pump(b, a, bufferSize, first, carried));
    spliceResult out;
    out.aToB = forward.bytes;
    out.bToA = backward.bytes;
    out.ec = *first;
    co_return out;
}

}  // namespace p2p::relay
