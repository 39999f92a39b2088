#include "p2p/muxer/yamux/session.hpp"

#include "p2p/core/log.hpp"
#include "p2p/core/spawn.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace p2p::yamux {

namespace {

// Reads are parsed from a buffer this large; payloads that do not fit go straight into the
// stream's chunk.
constexpr size_t readBufferSize = 64 * 1024;
// Payloads up to this size are copied into the batch with the frames around them; larger
// ones are written from the caller's buffer after their header.
constexpr size_t copyLimit = 16 * 1024;
// The writer stops adding frames to one write beyond this size.
constexpr size_t batchLimit = 64 * 1024;
// Writes up to this size may be staged (see session::stage), and staging holds at most
// stagingLimit bytes of frames: a relay copying through small buffers then sends a batch of
// them per system call instead of one each.
constexpr size_t stageableWrite = 4 * 1024;
constexpr size_t stagingLimit = batchLimit;

void appendHeader(std::vector<uint8_t>& batch, const frameHeader& header) {
    size_t at = batch.size();
    batch.resize(at + headerSize);
    encodeHeader(header, std::span<uint8_t, headerSize>(batch.data() + at, headerSize));
}

}  // namespace

std::shared_ptr<session> session::create(std::shared_ptr<byteStream> connection, bool initiator,
                                         config settings) {
    auto s = std::make_shared<session>(std::move(connection), initiator, settings);
    s->start();
    return s;
}

session::session(std::shared_ptr<byteStream> connection, bool initiator, config settings)
    : connection_(std::move(connection)),
      executor_(connection_->getExecutor()),
      initiator_(initiator),
      config_(settings),
      nextId_(initiator ? 1 : 2),
      acceptReady_(executor_),
      openReady_(executor_),
      writerWake_(executor_),
      controlDrained_(executor_),
      closeTimer_(executor_),
      keepAliveTimer_(executor_),
      readBuffer_(readBufferSize) {}

void session::start() {
    spawnLogged(executor_, readLoop(shared_from_this()), "yamux read loop");
    spawnLogged(executor_, writeLoop(shared_from_this()), "yamux write loop");
    if (config_.keepAliveInterval > clock::duration::zero())
        spawnLogged(executor_, keepAliveLoop(shared_from_this()), "yamux keep-alive");
    if (config_.measureRtt) spawnLogged(executor_, measureRtt(shared_from_this()), "yamux rtt");
}

// ---- Opening, accepting, closing

awaitable<std::tuple<error_code, muxedStreamPtr>> session::asyncOpenStream() {
    auto self = shared_from_this();
    while (true) {
        if (closed_) co_return std::tuple{make_error_code(errc::sessionClosed), nullptr};
        if (remoteGoAway_) co_return std::tuple{make_error_code(errc::remoteGoAway), nullptr};
        if (streams_.size() >= config_.maxStreams)
            co_return std::tuple{make_error_code(errc::tooManyStreams), nullptr};
        if (unackedOutbound_ < config_.maxUnackedOutbound) break;
        co_await openReady_.wait();
    }
    if (nextId_ > std::numeric_limits<uint32_t>::max())
        co_return std::tuple{make_error_code(errc::streamIdsExhausted), nullptr};
    auto id = static_cast<uint32_t>(nextId_);
    nextId_ += 2;
    auto s = std::make_shared<stream>(weak_from_this(), executor_, id, true);
    streams_.emplace(id, s);
    ++unackedOutbound_;
    // The SYN goes out now, not with the first data: the peer may be the one to speak first.
    queueStreamUpdate(s);
    co_return std::tuple{error_code{}, std::move(s)};
}

awaitable<std::tuple<error_code, muxedStreamPtr>> session::asyncAcceptStream() {
    auto self = shared_from_this();
    while (acceptQueue_.empty()) {
        if (closed_) co_return std::tuple{make_error_code(asio::error::operation_aborted), nullptr};
        co_await acceptReady_.wait();
    }
    auto s = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    // Acknowledge on accept: the peer counts streams we have not acknowledged against its
    // backlog, so an application that does not accept slows the peer's opening down.
    if (!s->reset_ && !s->ended_) queueStreamUpdate(s);
    co_return std::tuple{error_code{}, std::move(s)};
}

void session::close() {
    shutdown(asio::error::operation_aborted, goAwayCode::normal);
}

void session::shutdown(error_code reason, std::optional<goAwayCode> goAway) {
    if (closed_) return;
    closed_ = true;
    closeReason_ = reason;
    // Our own close is not worth a line; a peer's go away, a protocol error or silence is.
    if (reason != asio::error::operation_aborted)
        P2P_LOG(muxer, "yamux session ({}) ended with {} streams open: {}{}",
                initiator_ ? "outbound" : "inbound", streams_.size(), reason.message(),
                goAway ? ", sending go away" : "");
    error_code streamError =
        reason == asio::error::operation_aborted ? reason : error_code(asio::error::connection_reset);
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
        s->retired_ = true;
        s->end(streamError);
    }
    for (auto& s : acceptQueue_) s->end(streamError);
    acceptQueue_.clear();
    ready_.clear();
    control_.clear();
    staged_.clear();
    for (auto& [id, p] : pings_) p->timer.cancel();
    keepAliveTimer_.cancel();
    acceptReady_.notify();
    openReady_.notify();
    controlDrained_.notify();
    if (goAway && !connectionClosed_) {
        // The writer sends the go away and then closes; the timer closes a connection whose
        // writes are stuck behind a peer that stopped reading.
        control_.push_back(
            {controlItem::kind::frame, {frameType::goAway, 0, 0, static_cast<uint32_t>(*goAway)}, {}});
        closeTimer_.expires_after(config_.closeTimeout);
        closeTimer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->closeConnection();
        });
    } else {
        closeConnection();
    }
    writerWake_.notify();
}

void session::closeConnection() {
    closeTimer_.cancel();
    if (connectionClosed_) return;
    connectionClosed_ = true;
    connection_->close();
}

// ---- Ping and keep-alive

awaitable<std::tuple<error_code, clock::duration>> session::asyncPing() {
    auto self = shared_from_this();
    if (closed_) co_return std::tuple{make_error_code(errc::sessionClosed), clock::duration{}};
    if (pings_.size() >= maxOutstandingPings)
        co_return std::tuple{make_error_code(errc::tooManyPings), clock::duration{}};
    uint32_t opaque = nextPingId_++;
    auto ping = std::make_shared<pendingPing>(executor_);
    ping->sent = clock::now();
    ping->timer.expires_after(config_.pingTimeout);
    pings_[opaque] = ping;
    queueFrame({frameType::ping, flagSyn, 0, opaque});
    co_await ping->timer.async_wait(useAwaitable);
    if (auto it = pings_.find(opaque); it != pings_.end() && it->second == ping) pings_.erase(it);
    if (ping->answered) co_return std::tuple{error_code{}, ping->rtt};
    if (closed_) co_return std::tuple{make_error_code(errc::sessionClosed), clock::duration{}};
    co_return std::tuple{make_error_code(errc::pingTimeout), clock::duration{}};
}

awaitable<void> session::keepAliveLoop([[maybe_unused]] std::shared_ptr<session> self) {
    while (!closed_) {
        keepAliveTimer_.expires_after(config_.keepAliveInterval);
        co_await keepAliveTimer_.async_wait(useAwaitable);
        if (closed_) break;
        auto sentAt = clock::now();
        auto [ec, rtt] = co_await asyncPing();
        // A peer busy sending us data may answer late, its answer queued behind that data;
        // any frame from it proves it alive. Only silence closes the session.
        if (ec == errc::pingTimeout && lastFrameAt_ < sentAt)
            shutdown(make_error_code(errc::keepAliveTimeout), std::nullopt);
    }
}

awaitable<void> session::measureRtt([[maybe_unused]] std::shared_ptr<session> self) {
    // The answer records the RTT; nothing else to do with it.
    co_await asyncPing();
}

clock::duration session::growthInterval() const {
    if (!rtt_) return config_.minGrowthInterval;
    return std::max<clock::duration>(4 * *rtt_, config_.minGrowthInterval);
}

// ---- Reader

awaitable<void> session::readLoop([[maybe_unused]] std::shared_ptr<session> self) {
    auto ec = co_await readFrames();
    if (closed_) co_return;
    if (isProtocolViolation(ec))
        shutdown(ec, goAwayCode::protocolError);
    else
        shutdown(ec ? ec : make_error_code(errc::sessionClosed), std::nullopt);
}

awaitable<error_code> session::fill(size_t count) {
    while (readEnd_ - readBegin_ < count) {
        if (readBegin_ == readEnd_) {
            readBegin_ = readEnd_ = 0;
        } else if (readBuffer_.size() - readBegin_ < count) {
            std::memmove(readBuffer_.data(), readBuffer_.data() + readBegin_, readEnd_ - readBegin_);
            readEnd_ -= readBegin_;
            readBegin_ = 0;
        }
        auto [ec, n] = co_await connection_->asyncReadSome(
            asio::buffer(readBuffer_.data() + readEnd_, readBuffer_.size() - readEnd_));
        readEnd_ += n;
        if (ec) co_return ec;
        if (closed_) co_return asio::error::operation_aborted;
    }
    co_return error_code{};
}

awaitable<error_code> session::readPayload(uint8_t* out, size_t count) {
    size_t have = std::min(count, readEnd_ - readBegin_);
    std::memcpy(out, readBuffer_.data() + readBegin_, have);
    readBegin_ += have;
    if (have == count) co_return error_code{};
    co_return co_await asyncReadExact(*connection_, asio::buffer(out + have, count - have));
}

awaitable<error_code> session::discard(size_t count) {
    size_t buffered = std::min(count, readEnd_ - readBegin_);
    readBegin_ += buffered;
    count -= buffered;
    while (count > 0) {
        readBegin_ = readEnd_ = 0;
        auto [ec, n] = co_await connection_->asyncReadSome(
            asio::buffer(readBuffer_.data(), std::min(count, readBuffer_.size())));
        count -= n;
        if (ec) co_return ec;
    }
    co_return error_code{};
}

awaitable<error_code> session::readFrames() {
    while (!closed_) {
        // Our answers (pongs, resets) pile up when the peer does not read them: stop
        // taking its frames until they are written.
        while (control_.size() >= maxQueuedControl && !closed_) co_await controlDrained_.wait();
        if (closed_) break;
        if (auto ec = co_await fill(headerSize)) co_return ec;
        auto decoded =
            decodeHeader(std::span<const uint8_t, headerSize>(readBuffer_.data() + readBegin_, headerSize));
        if (!decoded) co_return decoded.error();
        readBegin_ += headerSize;
        lastFrameAt_ = clock::now();
        error_code ec;
        switch (decoded->type) {
            case frameType::data:
                ec = co_await onData(*decoded);
                break;
            case frameType::windowUpdate:
                ec = onWindowUpdate(*decoded);
                break;
            case frameType::ping:
                onPing(*decoded);
                break;
            case frameType::goAway:
                ec = onGoAway(*decoded);
                break;
        }
        if (ec) co_return ec;
    }
    co_return error_code{};
}

error_code session::streamFor(const frameHeader& header, std::shared_ptr<stream>& out) {
    out.reset();
    uint32_t id = header.streamId;
    if (id == 0) return errc::invalidStreamId;
    bool ours = ((id & 1) == 1) == initiator_;
    if (header.has(flagSyn)) {
        if (ours) return errc::invalidStreamId;
        // Every implementation opens ids in increasing order, so an id at or below the
        // highest one seen is a reuse.
        if (id <= maxRemoteId_) return errc::duplicateStream;
        maxRemoteId_ = id;
        if (header.has(flagRst)) return {};
        if (closed_ || streams_.size() >= config_.maxStreams ||
            acceptQueue_.size() >= config_.acceptBacklog) {
            queueFrame({frameType::windowUpdate, flagRst, id, 0});
            return {};
        }
        auto s = std::make_shared<stream>(weak_from_this(), executor_, id, false);
        streams_.emplace(id, s);
        acceptQueue_.push_back(s);
        acceptReady_.notify();
        out = std::move(s);
        return {};
    }
    if (auto it = streams_.find(id); it != streams_.end()) {
        out = it->second;
        return {};
    }
    // A stream that was open once and is gone now: the peer's frames may have crossed our
    // reset or our last FIN, so they are dropped. An id never opened is a violation.
    bool neverOpened = ours ? id >= nextId_ : id > maxRemoteId_;
    if (neverOpened) return errc::unknownStream;
    return {};
}

awaitable<error_code> session::onData(frameHeader header) {
    std::shared_ptr<stream> s;
    if (auto ec = streamFor(header, s)) co_return ec;
    if (header.length > 0) {
        if (!s) {
            if (auto ec = co_await discard(header.length)) co_return ec;
        } else {
            if (s->remoteFin_) co_return errc::dataAfterFin;
            if (header.length > s->recvWindow_) co_return errc::windowExceeded;
            s->recvWindow_ -= header.length;
            size_t direct = 0;
            // Only into an empty buffer and only when nothing else is waiting to be read, so
            // that bytes stay in order.
            if (s->readTarget_.size() > 0 && s->readFilled_ == 0 && !s->readTargetBusy_ &&
                s->buffered_ == 0 && !s->reset_) {
                direct = std::min<size_t>(header.length, s->readTarget_.size());
                s->readTargetBusy_ = true;
                auto ec = co_await readPayload(static_cast<uint8_t*>(s->readTarget_.data()), direct);
                s->readTargetBusy_ = false;
                s->readFilled_ = ec ? 0 : direct;
                s->readReady_.notify();
                if (ec) co_return ec;
                if (closed_) co_return error_code{};
                onConsumed(s, direct);
            }
            if (size_t rest = header.length - direct; rest > 0) {
                stream::chunk data{std::make_unique_for_overwrite<uint8_t[]>(rest), rest};
                if (auto ec = co_await readPayload(data.bytes.get(), rest)) co_return ec;
                if (closed_) co_return error_code{};
                if (!s->reset_) s->deliver(std::move(data));
            }
        }
    }
    if (s && !closed_) applyFlags(s, header.flags);
    co_return error_code{};
}

error_code session::onWindowUpdate(const frameHeader& header) {
    std::shared_ptr<stream> s;
    if (auto ec = streamFor(header, s)) return ec;
    if (!s) return {};
    if (header.length > 0) {
        s->sendWindow_ += header.length;
        scheduleWrite(s);
    }
    applyFlags(s, header.flags);
    return {};
}

void session::applyFlags(const std::shared_ptr<stream>& s, uint16_t flags) {
    if ((flags & flagAck) && s->outbound_ && !s->acked_) {
        s->acked_ = true;
        --unackedOutbound_;
        openReady_.notify();
    }
    if ((flags & flagFin) && !s->remoteFin_) {
        s->remoteFin_ = true;
        s->readReady_.notify();
        retireIfDone(*s);
    }
    if (flags & flagRst) {
        s->resetBy(asio::error::connection_reset);
        retire(*s);
    }
}

void session::onPing(const frameHeader& header) {
    if (header.has(flagSyn)) {
        queueFrame({frameType::ping, flagAck, 0, header.length});
        return;
    }
    if (!header.has(flagAck)) return;
    auto it = pings_.find(header.length);
    if (it == pings_.end()) return;
    auto& ping = *it->second;
    ping.answered = true;
    ping.rtt = clock::now() - ping.sent;
    rtt_ = ping.rtt;
    ping.timer.cancel();
    pings_.erase(it);
}

error_code session::onGoAway(const frameHeader& header) {
    remoteGoAway_ = true;
    openReady_.notify();
    switch (static_cast<goAwayCode>(header.length)) {
        // The peer finishes its streams and then closes the connection; we read on.
        case goAwayCode::normal:
            return {};
        case goAwayCode::protocolError:
            return errc::remoteProtocolError;
        case goAwayCode::internalError:
            return errc::remoteInternalError;
    }
    return errc::remoteInternalError;
}

// ---- Writer

void session::queueFrame(const frameHeader& header) {
    if (closed_) return;
    control_.push_back({controlItem::kind::frame, header, {}});
    writerWake_.notify();
}

void session::queueStreamUpdate(const std::shared_ptr<stream>& s) {
    if (closed_ || s->updateQueued_) return;
    s->updateQueued_ = true;
    control_.push_back({controlItem::kind::streamUpdate, {}, s});
    writerWake_.notify();
}

bool session::stage(stream& s, std::span<const uint8_t> payload) {
    if (closed_ || payload.size() > stageableWrite || s.sendWindow_ < payload.size()) return false;
    if (staged_.size() + headerSize + payload.size() > stagingLimit) return false;
    // Only with nothing of this stream queued, so that its frames keep their order, and
    // only once its SYN or ACK has gone out the usual way.
    if (s.inReady_ || s.writeLeft_ > 0 || s.writeUnconfirmed_ > 0 || s.finPending_) return false;
    if ((s.outbound_ && !s.synSent_) || s.ackOwed_) return false;
    auto n = static_cast<uint32_t>(payload.size());
    appendHeader(staged_, {frameType::data, 0, s.id_, n});
    staged_.insert(staged_.end(), payload.begin(), payload.end());
    s.sendWindow_ -= n;
    writerWake_.notify();
    return true;
}

void session::appendStaged(std::vector<uint8_t>& batch) {
    if (staged_.empty()) return;
    batch.insert(batch.end(), staged_.begin(), staged_.end());
    // An idle connection keeps no staging memory; a busy one allocates it once per batch.
    std::vector<uint8_t>().swap(staged_);
}

void session::scheduleWrite(const std::shared_ptr<stream>& s) {
    if (closed_ || s->inReady_ || s->reset_ || s->ended_) return;
    if (!s->finPending_ && (s->writeLeft_ == 0 || s->sendWindow_ == 0)) return;
    s->inReady_ = true;
    ready_.push_back(s);
    writerWake_.notify();
}

void session::resetStream(const std::shared_ptr<stream>& s) {
    if (closed_ || s->retired_) return;
    retire(*s);
    control_.push_back({controlItem::kind::streamReset, {}, s});
    writerWake_.notify();
}

void session::retire(stream& s) {
    if (s.retired_) return;
    s.retired_ = true;
    streams_.erase(s.id_);
    if (s.outbound_ && !s.acked_) {
        s.acked_ = true;
        --unackedOutbound_;
    }
    windowGrowth_ -= s.windowSize_ - initialWindow;
    openReady_.notify();
}

void session::retireIfDone(stream& s) {
    if (s.finWritten_ && s.remoteFin_) retire(s);
}

void session::onConsumed(const std::shared_ptr<stream>& s, size_t count) {
    s->unreported_ += count;
    if (closed_ || s->remoteFin_ || s->reset_ || s->retired_) return;
    // Granting back in halves keeps window updates rare while the sender never runs dry
    // as long as an update crosses the link before the other half is used.
    if (s->unreported_ < s->windowSize_ / 2) return;
    auto delta = static_cast<uint32_t>(s->unreported_);
    s->unreported_ = 0;
    auto now = clock::now();
    if (s->windowSize_ < config_.maxWindow && now - s->epoch_ < growthInterval()) {
        uint32_t target = std::min<uint64_t>(uint64_t{s->windowSize_} * 2, config_.maxWindow);
        uint32_t grow = target - s->windowSize_;
        if (windowGrowth_ + grow <= config_.maxWindowGrowth) {
            windowGrowth_ += grow;
            s->windowSize_ = target;
            delta += grow;
        }
    }
    s->epoch_ = now;
    s->recvWindow_ += delta;
    s->pendingDelta_ += delta;
    queueStreamUpdate(s);
}

uint16_t session::takeOpeningFlags(stream& s) {
    uint16_t flags = 0;
    if (s.outbound_ && !s.synSent_) {
        flags |= flagSyn;
        s.synSent_ = true;
    }
    if (s.ackOwed_) {
        flags |= flagAck;
        s.ackOwed_ = false;
    }
    return flags;
}

void session::appendControl(std::vector<uint8_t>& batch) {
    while (!control_.empty()) {
        auto item = std::move(control_.front());
        control_.pop_front();
        frameHeader header = item.header;
        if (item.what == controlItem::kind::streamUpdate) {
            auto& s = *item.target;
            s.updateQueued_ = false;
            if (s.reset_ || s.ended_) continue;
            uint16_t flags = takeOpeningFlags(s);
            if (flags == 0 && s.pendingDelta_ == 0) continue;
            header = {frameType::windowUpdate, flags, s.id_, s.pendingDelta_};
            s.pendingDelta_ = 0;
        } else if (item.what == controlItem::kind::streamReset) {
            auto& s = *item.target;
            // A stream whose SYN never left is unknown to the peer: nothing to reset.
            if (s.outbound_ && !s.synSent_) continue;
            header = {frameType::windowUpdate, flagRst, s.id_, 0};
        }
        appendHeader(batch, header);
    }
}

void session::confirm(std::vector<std::shared_ptr<stream>>& touched, error_code ec) {
    for (auto& s : touched) {
        if (s->finInFlight_) {
            s->finInFlight_ = false;
            if (ec) {
                s->writeFailed_ = true;
            } else {
                s->finWritten_ = true;
                if (!closed_) retireIfDone(*s);
            }
        } else {
            --s->writeUnconfirmed_;
            if (ec) s->writeFailed_ = true;
        }
        s->writeReady_.notify();
    }
    touched.clear();
}

awaitable<void> session::writeLoop([[maybe_unused]] std::shared_ptr<session> self) {
    std::vector<uint8_t> batch;
    batch.reserve(batchLimit + copyLimit + headerSize);
    std::vector<std::shared_ptr<stream>> touched;
    while (true) {
        while (!closed_ && control_.empty() && ready_.empty() && staged_.empty()) co_await writerWake_.wait();
        if (closed_) break;
        batch.clear();
        // Staged frames first: they were written before anything now queued for their
        // streams (a reset among the control frames must not overtake them).
        appendStaged(batch);
        appendControl(batch);
        controlDrained_.notify();
        error_code ec;
        while (!ec && !closed_ && !ready_.empty() && batch.size() < batchLimit) {
            // Whatever was staged while this batch waited on the connection goes before the
            // frames that follow it from the same streams.
            appendStaged(batch);
            auto s = std::move(ready_.front());
            ready_.pop_front();
            s->inReady_ = false;
            if (s->reset_ || s->ended_) continue;
            if (s->writeLeft_ > 0) {
                if (s->sendWindow_ == 0) continue;  // back in the list on the next window update
                auto n = static_cast<uint32_t>(
                    std::min<uint64_t>({s->writeLeft_, s->sendWindow_, config_.maxFrameSize}));
                appendHeader(batch, {frameType::data, takeOpeningFlags(*s), s->id_, n});
                const uint8_t* payload = s->writeData_;
                s->writeData_ += n;
                s->writeLeft_ -= n;
                s->sendWindow_ -= n;
                ++s->writeUnconfirmed_;
                touched.push_back(s);
                scheduleWrite(s);
                if (n <= copyLimit) {
                    batch.insert(batch.end(), payload, payload + n);
                } else {
                    ec = co_await connection_->asyncWrite(asio::buffer(batch));
                    batch.clear();
                    if (!ec) ec = co_await connection_->asyncWrite(asio::buffer(payload, n));
                    confirm(touched, ec);
                }
            } else if (s->finPending_) {
                s->finPending_ = false;
                s->finInFlight_ = true;
                appendHeader(batch, {frameType::data, static_cast<uint16_t>(takeOpeningFlags(*s) | flagFin),
                                     s->id_, 0});
                touched.push_back(s);
            }
        }
        if (!ec && !closed_) appendStaged(batch);
        if (!ec && !batch.empty()) ec = co_await connection_->asyncWrite(asio::buffer(batch));
        confirm(touched, ec);
        if (ec) {
            shutdown(ec, std::nullopt);
            break;
        }
    }
    // A closing session still owes the peer its go away.
    if (!control_.empty() && !connectionClosed_) {
        batch.clear();
        appendControl(batch);
        co_await connection_->asyncWrite(asio::buffer(batch));
    }
    closeConnection();
}

}  // namespace p2p::yamux
