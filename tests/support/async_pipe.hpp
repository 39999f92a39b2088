#pragma once
// An in-memory duplex byteStream pair on one io_context: what one end writes the other
// reads. Lets handshake and muxer tests run without sockets; `chunk` limits how many bytes
// one read returns, so tests can exercise every split of a message.

#include "p2p/core/byte_stream.hpp"

#include <boost/asio/io_context.hpp>

#include <utility>

namespace p2p::testing {

std::pair<std::shared_ptr<byteStream>, std::shared_ptr<byteStream>> makePipe(asio::io_context& io,
                                                                             size_t chunk = SIZE_MAX);

}  // namespace p2p::testing
