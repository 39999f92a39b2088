#pragma once
// A reliable, ordered, two-way byte stream: a TCP socket, a secured channel, a yamux or
// QUIC stream. Every layer of the stack reads and writes through this one interface.
//
// Contract:
// - Used from the stack's network thread only (the executor it reports).
// - At most one read and one write may be outstanding at a time.
// - asyncReadSome reads 1..size bytes; at the peer's orderly end it yields asio::error::eof.
// - asyncWrite writes all bytes or fails.
// - asyncCloseWrite ends our direction (TCP shutdown, Noise/TLS close, yamux FIN); reading
//   goes on until the peer ends its own.
// - close() aborts both directions at once (for a muxed stream: a reset); pending operations
//   complete with asio::error::operation_aborted. Destroying the object without close() is
//   not a protocol action: owners close explicitly.

#include "p2p/core/asio.hpp"

namespace p2p {

class byteStream {
public:
    virtual ~byteStream() = default;

    virtual executor getExecutor() = 0;
    virtual awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) = 0;
    virtual awaitable<error_code> asyncWrite(asio::const_buffer buffer) = 0;
    virtual awaitable<error_code> asyncCloseWrite() = 0;
    virtual void close() = 0;
};

// Reads exactly buffer.size() bytes. An end of stream after some bytes is
// asio::error::misc_errors::eof too; callers that need to tell a clean end from a torn
// one check whether anything arrived.
awaitable<error_code> asyncReadExact(byteStream& stream, asio::mutable_buffer buffer);

}  // namespace p2p
