// Datagrams from anyone, as our QUIC endpoint receives them on its UDP socket: routing by
// connection ID, Initial packets that open server connections (ngtcp2 decoding, the TLS
// ClientHello through GnuTLS), Version Negotiation, stray short-header packets. Each input is a
// list of datagrams (2-byte big-endian length, bytes) sent over loopback to a fresh listening
// endpoint, whose handlers then run until nothing is left to do; the endpoint is closed after.
// Seeds from seed_generator hold our own client's first datagrams, so the server side starts
// from real Initial packets. Nothing may crash, leak or hang.

#include "fuzz/test_keys.hpp"
#include "p2p/transport/quic/config.hpp"
#include "p2p/transport/quic/endpoint.hpp"
#include "p2p/transport/quic/tls_context.hpp"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using namespace p2p;

void check(bool condition) {
    if (!condition) std::abort();
}

const std::shared_ptr<const quic::tlsContext>& serverTls() {
    static const auto tls = quic::tlsContext::create(fuzzing::testIdentity(0)).value();
    return tls;
}

int sender() {
    static const int fd = [] {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        check(s >= 0);
        return s;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    asio::io_context io;
    quic::config settings;
    auto opened = quic::endpoint::open(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                       serverTls(), settings);
    check(opened.has_value());
    auto server = *opened;
    server->startListening();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server->localEndpoint().port());

    std::span<const uint8_t> input(data, size);
    int sent = 0;
    while (input.size() >= 2 && sent < 32) {
        size_t length = std::min<size_t>((size_t{input[0]} << 8) | input[1], input.size() - 2);
        auto datagram = input.subspan(2, length);
        input = input.subspan(2 + length);
        // Loopback delivers at once; a full receive buffer drops, as any network may.
        (void)sendto(sender(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
        ++sent;
        // Let the endpoint read and answer between datagrams.
        for (int i = 0; i < 8 && io.poll() > 0; ++i) {
        }
    }
    for (int i = 0; i < 64 && io.poll() > 0; ++i) {
    }
    server->stopListening();
    server->close();
    // What closing posted (ended sessions, aborted accepts) runs before the context goes.
    for (int i = 0; i < 64 && io.poll() > 0; ++i) {
    }
    return 0;
}
