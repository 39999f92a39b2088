/*
 * Runs the identify exchanges over streams: asking, answering, and pushing in both directions.
 * Asking and receiving a push share the read path: collect frames until the remote's end, check
 * the announced key, then record the observed address. Answering and pushing share the write path:
 * one frame, the end of our side, then a wait for the remote's end. A deadline guard covers each
 * stream from the moment the method holds it, and on a reported failure the stream is closed
 * before the error passes through the guard.
 */
#include "p2p/protocol/identify/service.hpp"

#include "p2p/core/log.hpp"
#include "p2p/core/stream_deadline.hpp"
#include "p2p/negotiate/multistream.hpp"

#include <array>

namespace p2p::identify {

namespace {

// After ending our side, waits for the remote to end its own so the stream closes in order
// rather than by reset. Whatever the remote still sends is read and dropped.
awaitable<void> drain(byteStream& stream) {
    std::array<uint8_t, 256> sink{};
    // Stops after maxMessageSize bytes, so a remote that keeps sending cannot hold us in the loop;
    // the stream is then closed. An end or error before that returns without closing.
    for (size_t total = 0; total < maxMessageSize;) {
        auto [ec, n] = co_await stream.asyncReadSome(asio::buffer(sink));
        total += n;
        if (ec) co_return;
    }
    stream.close();
}

void logReceived(std::string_view what, const connection& conn, const identifyInfo& info) {
    P2P_LOG(identify, "{} {} over {}: agent {:?}, {} listen addresses, {} protocols, observed us at {}", what,
            conn.remotePeer().toString(), conn.remoteAddress().toString(), info.agentVersion.value_or(""),
            info.listenAddrs.size(), info.protocols.size(),
            info.observedAddr ? info.observedAddr->toString() : std::string("(none)"));
}

}  // namespace

awaitable<std::tuple<error_code, identifyInfo>> asyncReadInfo(byteStream& stream) {
    messageReader reader;
    std::array<uint8_t, 2048> buffer{};
    while (true) {
        auto [ec, n] = co_await stream.asyncReadSome(asio::buffer(buffer));
        // Bytes are fed before the error is looked at, because a read may deliver its last data
        // together with the end of the stream.
        if (n > 0) {
            if (auto fec = reader.feed(std::span(buffer.data(), n)))
                co_return std::tuple{fec, identifyInfo{}};
        }
        // Only eof leads on to finish; any other error discards what was read so far, even if it
        // held whole messages.
        if (ec == asio::error::eof) break;
        if (ec) co_return std::tuple{ec, identifyInfo{}};
    }
    auto info = reader.finish();
    if (!info) co_return std::tuple{info.error(), identifyInfo{}};
    co_return std::tuple{error_code{}, std::move(*info)};
}

awaitable<error_code> asyncWriteInfo(byteStream& stream, identifyInfo info) {
    // The frame lives in the coroutine, so the buffer stays valid while the write is suspended.
    auto frame = encodeFrame(info);
    if (auto ec = co_await stream.asyncWrite(asio::buffer(frame))) co_return ec;
    co_return co_await stream.asyncCloseWrite();
}

identifyService::identifyService(localInfoFn localInfo, std::chrono::steady_clock::duration timeout)
    : localInfo_(std::move(localInfo)), timeout_(timeout) {}

identifyInfo identifyService::infoFor(const connection& conn) const {
    // Asks the callback anew for each exchange, so the remote gets the information current at that
    // moment; only the observed address is particular to the connection.
    auto info = localInfo_();
    info.observedAddr = conn.remoteAddress();
    return info;
}

awaitable<std::tuple<error_code, identifyInfo>> identifyService::asyncIdentify(connectionPtr conn) {
    // Keeps the service alive while the coroutine is suspended, even if its owner lets go; the
    // service must therefore be owned by a shared_ptr.
    auto self = shared_from_this();
    auto [oec, stream] = co_await conn->asyncOpenStream();
    if (oec) co_return std::tuple{oec, identifyInfo{}};
    // Starts once the stream is open, so the timeout covers negotiation and reading but not the
    // opening itself.
    streamDeadline guard(stream, timeout_);
    // An init-capture: clang 14 cannot capture a structured binding.
    auto fail = [&guard, s = stream, &conn](error_code ec) {
        s->close();
        // guard.finish has the last word on which error is logged and returned.
        ec = guard.finish(ec);
        P2P_LOG(identify, "identify of {} failed: {}", conn->remotePeer().toString(), ec.message());
        return std::tuple{ec, identifyInfo{}};
    };

    std::vector<std::string> proposal(1, std::string(protocolId));
    auto [sec, chosen] = co_await multistream::asyncSelect(*stream, std::move(proposal));
    if (sec) co_return fail(sec);
    auto [rec, info] = co_await asyncReadInfo(*stream);
    if (rec) co_return fail(rec);
    // Must pass before anything is recorded: an answer with a foreign or undecodable key leaves
    // the observed addresses untouched.
    if (auto kec = checkPublicKey(info, conn->remotePeer())) co_return fail(kec);
    // We wrote nothing; ending our side completes the stream without a reset.
    co_await stream->asyncCloseWrite();
    logReceived("identified", *conn, info);
    // The observer is the connection's authenticated peer, not something the message claims. This
    // has to precede the move of info below.
    if (info.observedAddr) observed_.record(conn->remotePeer(), *info.observedAddr);
    co_return std::tuple{error_code{}, std::move(info)};
}

awaitable<error_code> identifyService::asyncRespond(connectionPtr conn, muxedStreamPtr stream) {
    auto self = shared_from_this();
    streamDeadline guard(stream, timeout_);
    // Negotiation is already done for an inbound stream, so the frame is the first thing written
    // here.
    if (auto ec = co_await asyncWriteInfo(*stream, infoFor(*conn))) {
        stream->close();
        co_return guard.finish(ec);
    }
    // How the remote ends its side no longer matters: our message is written, so the result is
    // success either way.
    co_await drain(*stream);
    co_return error_code{};
}

awaitable<std::tuple<error_code, identifyInfo>> identifyService::asyncReceivePush(connectionPtr conn,
                                                                                  muxedStreamPtr stream) {
    auto self = shared_from_this();
    streamDeadline guard(stream, timeout_);
    auto [ec, info] = co_await asyncReadInfo(*stream);
    // Checked only after a clean read; otherwise the read error would be overwritten by the
    // success of checking an empty info.
    if (!ec) ec = checkPublicKey(info, conn->remotePeer());
    if (ec) {
        stream->close();
        ec = guard.finish(ec);
        P2P_LOG(identify, "push from {} failed: {}", conn->remotePeer().toString(), ec.message());
        co_return std::tuple{ec, identifyInfo{}};
    }
    co_await stream->asyncCloseWrite();
    logReceived("push", *conn, info);
    if (info.observedAddr) observed_.record(conn->remotePeer(), *info.observedAddr);
    co_return std::tuple{error_code{}, std::move(info)};
}

// Like asyncRespond, but on a stream we open and negotiate ourselves. Success means the message
// was written and our side ended, not that the remote accepted it.
awaitable<error_code> identifyService::asyncPush(connectionPtr conn) {
    auto self = shared_from_this();
    auto [oec, stream] = co_await conn->asyncOpenStream();
    if (oec) co_return oec;
    streamDeadline guard(stream, timeout_);
    std::vector<std::string> proposal(1, std::string(pushProtocolId));
    auto [sec, chosen] = co_await multistream::asyncSelect(*stream, std::move(proposal));
    // Carries the first failure of either step, so negotiation and writing share one cleanup path.
    error_code ec = sec;
    if (!ec) ec = co_await asyncWriteInfo(*stream, infoFor(*conn));
    if (ec) {
        stream->close();
        co_return guard.finish(ec);
    }
    co_await drain(*stream);
    co_return error_code{};
}

}  // namespace p2p::identify
