#pragma once
// The identify protocols on live connections
// (https://github.com/libp2p/specs/blob/master/identify/README.md):
//   /ipfs/id/1.0.0       we ask: open a stream, read the remote's message until it ends
//                        its side; the remote answers our own asks the same way
//   /ipfs/id/push/1.0.0  we tell: open a stream, write our message, end our side
//
// The service knows only connections and streams. The host supplies our own information
// and decides what to do with the peer's (peer store, push targets). Every coroutine runs
// on the network thread and bounds its stream with streamTimeout: a silent remote is reset.

#include "p2p/core/connection.hpp"
#include "p2p/protocol/identify/message.hpp"
#include "p2p/protocol/identify/observed_addresses.hpp"

#include <chrono>
#include <functional>

namespace p2p::identify {

// Reads frames until the remote ends the stream (or an error, or a bad frame).
awaitable<std::tuple<error_code, identifyInfo>> asyncReadInfo(byteStream& stream);
// Writes one frame and ends our side of the stream.
awaitable<error_code> asyncWriteInfo(byteStream& stream, identifyInfo info);

class identifyService : public std::enable_shared_from_this<identifyService> {
public:
    // A whole exchange, negotiation included; go-libp2p allows the same.
    static constexpr std::chrono::seconds streamTimeout{30};

    // Our announcement as of now, without observedAddr (that depends on the connection).
    using localInfoFn = std::function<identifyInfo()>;

    explicit identifyService(localInfoFn localInfo,
                             std::chrono::steady_clock::duration timeout = streamTimeout);

    // Asks the remote of `conn`. Checks the announced key against the connection's peer and
    // records the observed address. Errors: the stream's, multistream's, or errc.
    awaitable<std::tuple<error_code, identifyInfo>> asyncIdentify(connectionPtr conn);
    // Answers an inbound stream already negotiated as protocolId: our information with
    // observedAddr set to where this connection comes from, then the end of our side.
    awaitable<error_code> asyncRespond(connectionPtr conn, muxedStreamPtr stream);
    // Reads a push from an inbound stream negotiated as pushProtocolId; checks it like an answer.
    awaitable<std::tuple<error_code, identifyInfo>> asyncReceivePush(connectionPtr conn,
                                                                     muxedStreamPtr stream);
    // Pushes our current information to the remote of `conn`.
    awaitable<error_code> asyncPush(connectionPtr conn);

    observedAddresses& observed() { return observed_; }
    identifyInfo localInfo() const { return localInfo_(); }

private:
    identifyInfo infoFor(const connection& conn) const;

    localInfoFn localInfo_;
    std::chrono::steady_clock::duration timeout_;
    observedAddresses observed_;
};

}  // namespace p2p::identify
