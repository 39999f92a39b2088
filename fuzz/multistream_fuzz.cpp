// multistream-select on arbitrary input: the message decoder alone, and both roles of the
// negotiation facing a peer that sends the input. Nothing may crash or hang, a decoded
// message must re-encode to the bytes it came from, and a negotiation ends once the input
// has ended.
// First input byte: bit 0 responder (else initiator), bits 1-3 how many bytes one read returns.

#include "fuzz/feed_stream.hpp"
#include "p2p/negotiate/multistream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace p2p;

void checkDecoder(std::span<const uint8_t> input) {
    multistream::decoded message;
    if (multistream::decodeMessage(input, message) != multistream::decodeStatus::ok) return;
    if (message.length > input.size()) __builtin_trap();
    auto again = multistream::encodeMessage(message.text);
    if (again.size() != message.length || std::memcmp(again.data(), input.data(), again.size()) != 0)
        __builtin_trap();
}

// Named coroutines rather than lambdas in the entry point: g++ gives two coroutine lambdas of
// one extern "C" function the same symbol.
awaitable<void> listen(std::shared_ptr<fuzzing::feedStream> peer, bool& finished) {
    co_await multistream::asyncNegotiate(
        *peer, [](std::string_view id) { return id == "/yamux/1.0.0" || id == "/noise"; });
    finished = true;
}

awaitable<void> dial(std::shared_ptr<fuzzing::feedStream> peer, bool& finished) {
    std::vector<std::string> offered{"/tls/1.0.0", "/noise"};
    co_await multistream::asyncSelect(*peer, std::move(offered));
    finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    auto input = std::span(data + 1, size - 1);
    checkDecoder(input);

    static constexpr size_t chunks[] = {1, 2, 3, 7, 12, 19, 100, SIZE_MAX};
    asio::io_context io;
    auto peer = std::make_shared<fuzzing::feedStream>(io, input, chunks[(mode >> 1) & 7]);
    bool finished = false;
    if (mode & 1)
        asio::co_spawn(io, listen(peer, finished), asio::detached);
    else
        asio::co_spawn(io, dial(peer, finished), asio::detached);
    io.run();
    if (!finished) __builtin_trap();  // the input ended, so must the negotiation
    return 0;
}
