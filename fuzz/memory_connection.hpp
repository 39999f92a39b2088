#pragma once
// A connection to a remote peer played by the fuzz target, for driving a host's protocol
// services without sockets or handshakes. The target hands the connection inbound streams
// whose bytes it chose (deliver); streams the host opens get their peer's bytes from an
// answerer that sees what the host wrote before its first read (multistream-select writes
// its header and proposal at once), so one connection can answer identify with silence and a
// relay's STOP request with the next scripted answer. Every stream keeps what the host wrote
// to it, for the target's checks. A stream either ends once its bytes are read or is held
// open after them, as a peer with nothing more to say yet, until it or its connection closes.
//
// Reads complete through the io_context's queue, never on a timer: once the context has no
// ready work, every exchange has gone as far as the scripted bytes take it.

#include "p2p/core/connection.hpp"
#include "p2p/crypto/public_key.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace p2p::fuzzing {

using bytes = std::vector<uint8_t>;

class scriptedStream : public muxedStream {
public:
    // The peer's bytes, decided on the first read from what we wrote until then.
    using answerer = std::function<bytes(std::span<const uint8_t> written)>;

    scriptedStream(asio::io_context& io, uint64_t id, bytes incoming, size_t chunk, bool holdOpen = false)
        : io_(io),
          id_(id),
          incoming_(std::move(incoming)),
          chunk_(std::max<size_t>(chunk, 1)),
          holdOpen_(holdOpen),
          wake_(io) {}
    scriptedStream(asio::io_context& io, uint64_t id, answerer answer, size_t chunk)
        : io_(io), id_(id), answer_(std::move(answer)), chunk_(std::max<size_t>(chunk, 1)), wake_(io) {}

    uint64_t id() const override { return id_; }
    executor getExecutor() override { return io_.get_executor(); }

    awaitable<ioResult> asyncReadSome(asio::mutable_buffer buffer) override {
        // The rest of the host runs between reads, as with a real stream.
        co_await asio::post(io_, useAwaitable);
        if (closed_) co_return ioResult{asio::error::operation_aborted, 0};
        if (answer_) {
            incoming_ = answer_(written_);
            answer_ = nullptr;
        }
        if (read_ == incoming_.size() && holdOpen_) {
            // Only close() ends the wait: the timer never expires.
            wake_.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return ioResult{asio::error::operation_aborted, 0};
        }
        if (read_ == incoming_.size()) co_return ioResult{asio::error::eof, 0};
        size_t n = std::min({buffer.size(), incoming_.size() - read_, chunk_});
        std::memcpy(buffer.data(), incoming_.data() + read_, n);
        read_ += n;
        co_return ioResult{error_code{}, n};
    }

    awaitable<error_code> asyncWrite(asio::const_buffer buffer) override {
        if (closed_ || writeClosed_) co_return asio::error::broken_pipe;
        const auto* p = static_cast<const uint8_t*>(buffer.data());
        written_.insert(written_.end(), p, p + buffer.size());
        co_return error_code{};
    }
    awaitable<error_code> asyncCloseWrite() override {
        writeClosed_ = true;
        co_return error_code{};
    }
    void close() override {
        closed_ = true;
        wake_.cancel();
    }

    const bytes& written() const { return written_; }
    bool isReset() const { return closed_; }

private:
    asio::io_context& io_;
    uint64_t id_;
    answerer answer_;
    bytes incoming_;
    size_t read_ = 0;
    size_t chunk_;
    bool holdOpen_ = false;
    asio::steady_timer wake_;
    bytes written_;
    bool writeClosed_ = false;
    bool closed_ = false;
};

class memoryConnection : public connection {
public:
    struct ends {
        peerId local, remote;
        multiaddr localAddress, remoteAddress;
        direction dir = direction::inbound;
    };

    memoryConnection(asio::io_context& io, ends e, scriptedStream::answerer answerOpened, size_t chunk)
        : io_(io), ends_(std::move(e)), answerOpened_(std::move(answerOpened)), chunk_(chunk), wake_(io) {}

    const peerId& localPeer() const override { return ends_.local; }
    const peerId& remotePeer() const override { return ends_.remote; }
    std::shared_ptr<const publicKey> remotePublicKey() const override { return nullptr; }
    multiaddr localAddress() const override { return ends_.localAddress; }
    multiaddr remoteAddress() const override { return ends_.remoteAddress; }
    direction dir() const override { return ends_.dir; }
    std::string_view securityProtocol() const override { return "/noise"; }
    std::string_view muxerProtocol() const override { return "/yamux/1.0.0"; }

    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncOpenStream() override {
        if (closed_) co_return std::tuple{error_code(asio::error::not_connected), muxedStreamPtr()};
        auto s = std::make_shared<scriptedStream>(io_, nextId_++, answerOpened_, chunk_);
        streams_.push_back(s);
        opened_.push_back(s);
        co_return std::tuple{error_code{}, muxedStreamPtr(s)};
    }

    awaitable<std::tuple<error_code, muxedStreamPtr>> asyncAcceptStream() override {
        while (pending_.empty() && !closed_) {
            wake_.expires_at(asio::steady_timer::time_point::max());
            error_code ec;
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (closed_) co_return std::tuple{error_code(asio::error::operation_aborted), muxedStreamPtr()};
        auto s = pending_.front();
        pending_.pop_front();
        co_return std::tuple{error_code{}, muxedStreamPtr(s)};
    }

    // A stream the remote opens, carrying `incoming` (then held open or ended); returned for
    // the checks.
    std::shared_ptr<scriptedStream> deliver(bytes incoming, bool holdOpen = false) {
        auto s = std::make_shared<scriptedStream>(io_, nextId_++, std::move(incoming), chunk_, holdOpen);
        if (closed_) return s;
        streams_.push_back(s);
        pending_.push_back(s);
        wake_.cancel();
        return s;
    }

    // The streams the host opened, in order.
    const std::vector<std::shared_ptr<scriptedStream>>& opened() const { return opened_; }

    void close() override {
        if (closed_) return;
        closed_ = true;
        wake_.cancel();
        // A muxed session takes its streams down with it.
        for (const auto& s : streams_)
            if (auto live = s.lock()) live->close();
    }
    bool isClosed() const override { return closed_; }

private:
    asio::io_context& io_;
    ends ends_;
    scriptedStream::answerer answerOpened_;
    size_t chunk_;
    asio::steady_timer wake_;
    std::deque<std::shared_ptr<scriptedStream>> pending_;
    std::vector<std::weak_ptr<scriptedStream>> streams_;
    std::vector<std::shared_ptr<scriptedStream>> opened_;
    uint64_t nextId_ = 1;
    bool closed_ = false;
};

}  // namespace p2p::fuzzing
