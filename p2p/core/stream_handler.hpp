#pragma once
// Streams as protocols meet them: negotiated, with the connection they run on.

#include "p2p/core/connection_info.hpp"

#include <functional>
#include <string>

namespace p2p {

// An inbound stream after negotiation, as handlers receive it.
struct incomingStream {
    muxedStreamPtr stream;
    connectionPtr conn;
    connectionInfo info;
    std::string protocol;
};
using streamHandler = std::function<awaitable<void>(incomingStream)>;

// An outbound stream after negotiation.
struct openedStream {
    muxedStreamPtr stream;
    connectionPtr conn;
    connectionInfo info;
    std::string protocol;
};

}  // namespace p2p
