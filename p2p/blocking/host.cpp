/*
 * Gives blocking callers a synchronous face on a host whose work runs on the network thread. Plain
 * functions go through onNetwork, which wraps them as coroutines, while operations that are
 * already coroutines go straight to net_->call; both put the caller to sleep until a result or a
 * fallback value comes back. Incoming streams take the opposite way: startHandler runs on the
 * network thread and passes each one to a pool thread, where the handler may block. Closing has a
 * fixed order, because handlers may need the network thread until they return.
 */
#include "p2p/blocking/host.hpp"

#include "p2p/host/errors.hpp"

namespace p2p {

namespace {

using clock = std::chrono::steady_clock;

error_code closedError() {
    return make_error_code(hostErrc::closed);
}

// Turns a plain function into the coroutine that net_->call expects. The function is taken by
// value, so it lives in the coroutine's frame for as long as the work does.
template <class T>
awaitable<T> runSync(std::function<T()> fn) {
    co_return fn();
}

// Runs on the network thread: hands the stream to a handler thread, or resets it at once
// when every handler thread (or the remote peer's share of them) is busy or the host is
// going away.
awaitable<void> startHandler(std::shared_ptr<handlerThreads> pool, std::weak_ptr<networkThread> weakNet,
                             blockingHandler handler, incomingStream in) {
    // The registered handler holds the network thread only weakly, so a registration does not keep
    // it alive. The lock can therefore fail, and the stream is then closed here.
    auto net = weakNet.lock();
    if (!net) {
        in.stream->close();
        co_return;
    }
    // A relayed connection's address is the relay's; the relay shares out its circuits.
    std::optional<addressPrefix> source;
    // Without a source, for a relayed connection or an address with no IP, only the total and
    // per-peer limits apply.
    if (!in.info.isRelayed())
        if (auto ip = in.info.remoteAddress.ipAddress()) source = hostOf(*ip);
    // A blockingStream can only be moved, but std::function needs a callable that can be copied,
    // so the lambda holds it through a shared_ptr and moves it out when the handler runs.
    auto stream = std::make_shared<blockingStream>(net, in.stream, in.info, in.protocol);
    if (!pool->tryStart(in.info.peer, source, [handler, stream] { handler(std::move(*stream)); }))
        in.stream->close();
}

// net_->call waits for a value, so the wait yields a fixed true; it does not say whether the peer
// was identified in time.
awaitable<bool> waitThenTrue(std::shared_ptr<basicHost> core, peerId peer, clock::duration timeout) {
    co_await core->asyncWaitIdentified(std::move(peer), timeout);
    co_return true;
}

}  // namespace

host::host(std::shared_ptr<networkThread> net, std::shared_ptr<basicHost> core, size_t maxHandlerThreads,
           size_t maxHandlerThreadsPerPeer, size_t maxHandlerThreadsPerSource)
    : net_(std::move(net)),
      core_(std::move(core)),
      handlers_(std::make_shared<handlerThreads>(maxHandlerThreads, maxHandlerThreadsPerPeer,
                                                 maxHandlerThreadsPerSource)) {}

// Does nothing more if close() already ran, since closed_ lets only the first call through.
host::~host() {
    close();
}

// Returns the fallback without touching the network thread once the host is closed, so callers of
// the list getters see an empty list both then and when there is nothing to list.
template <class T>
T host::onNetwork(std::function<T()> fn, T aborted) const {
    if (closed_) return aborted;
    return net_->call<T>([fn = std::move(fn)] { return runSync<T>(fn); }, aborted);
}

error_code host::listen(const std::vector<multiaddr>& addresses) {
    if (net_->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    auto core = core_;
    return onNetwork<error_code>(
        [core, addresses] {
            for (const auto& a : addresses) {
                // Stops at the first failure and undoes nothing: given three addresses where the
                // second fails, the first stays bound and the third is never tried.
                auto bound = core->listen(a);
                if (!bound) return bound.error();
            }
            return error_code{};
        },
        closedError());
}

std::vector<multiaddr> host::listenAddresses() const {
    auto core = core_;
    return onNetwork<std::vector<multiaddr>>([core] { return core->listenAddresses(); }, {});
}

error_code host::connect(const peerId& peer, const std::vector<multiaddr>& addresses,
                         clock::duration timeout) {
    if (net_->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    if (closed_) return closedError();
    auto core = core_;
    using outcome = std::tuple<error_code, connectionPtr>;
    // The connection itself is dropped here; callers learn only whether connecting worked.
    auto [ec, conn] = net_->call<outcome>(
        [core, peer, addresses, timeout] { return core->asyncConnect(peer, addresses, timeout); },
        outcome{closedError(), nullptr});
    return ec;
}

std::vector<connectionInfo> host::connectionsToPeer(const peerId& peer) const {
    auto core = core_;
    return onNetwork<std::vector<connectionInfo>>(
        [core, peer] { return core->network()->connectionsToPeer(peer); }, {});
}

std::vector<connectionInfo> host::connections() const {
    auto core = core_;
    return onNetwork<std::vector<connectionInfo>>([core] { return core->network()->connections(); }, {});
}

bool host::closeConnection(uint64_t connectionId) {
    auto core = core_;
    return onNetwork<bool>([core, connectionId] { return core->network()->closeConnection(connectionId); },
                           false);
}

boost::system::result<blockingStream> host::newStream(const peerId& peer,
                                                      std::vector<std::string> protocols) {
    if (net_->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    if (closed_) return closedError();
    auto core = core_;
    using outcome = std::tuple<error_code, openedStream>;
    auto [ec, opened] = net_->call<outcome>(
        [core, peer, protocols = std::move(protocols)] { return core->asyncNewStream(peer, protocols); },
        outcome{closedError(), openedStream{}});
    if (ec) return ec;
    // The protocol passed on is the one reported with the opened stream, not the list the caller
    // offered.
    return blockingStream(net_, std::move(opened.stream), std::move(opened.info), std::move(opened.protocol));
}

void host::setStreamHandler(std::string protocol, blockingHandler handler) {
    auto core = core_;
    std::weak_ptr<networkThread> weakNet = net_;
    // The entry shares the pool, so a stream that arrives late still finds it and is refused there
    // once the pool is closed.
    streamHandler entry = [pool = handlers_, weakNet, handler = std::move(handler)](incomingStream in) {
        return startHandler(pool, weakNet, handler, std::move(in));
    };
    onNetwork<bool>(
        [core, protocol = std::move(protocol), entry = std::move(entry)] {
            core->setHandler(protocol, entry);
            return true;
        },
        false);
}

void host::removeStreamHandler(std::string_view protocol) {
    auto core = core_;
    onNetwork<bool>(
        [core, protocol = std::string(protocol)] {
            core->removeHandler(protocol);
            return true;
        },
        false);
}

boost::system::result<clock::duration> host::ping(const peerId& peer) {
    if (net_->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    if (closed_) return closedError();
    auto core = core_;
    using outcome = std::tuple<error_code, clock::duration>;
    auto [ec, rtt] = net_->call<outcome>([core, peer] { return core->asyncPing(peer); },
                                         outcome{closedError(), clock::duration{}});
    if (ec) return ec;
    return rtt;
}

void host::waitForIdentify(const peerId& peer, clock::duration timeout) {
    if (closed_ || net_->isCurrent()) return;
    auto core = core_;
    net_->call<bool>([core, peer, timeout] { return waitThenTrue(core, peer, timeout); }, false);
}

std::vector<multiaddr> host::observedAddresses() const {
    return core_->identify().observed().addresses();
}

void host::close() {
    // The exchange lets one caller do the work; a second one returns at once, even while the first
    // is still closing.
    if (closed_.exchange(true)) return;
    auto core = core_;
    if (!net_->isCurrent()) {
        // Closers run before the core is closed, and not at all when close() is called on the
        // network thread.
        for (auto& fn : closers_) fn();
    }
    if (net_->isCurrent()) {
        // Cannot wait on ourselves: close what we can and let the owner's thread finish.
        core->close();
        return;
    }
    // Goes to net_->call directly, because closed_ is already set and onNetwork would return its
    // fallback without closing the core.
    net_->call<bool>(
        [core] {
            return runSync<bool>([core] {
                core->close();
                return true;
            });
        },
        false);
    // Handlers get up to handlerCloseWait to return while the network thread still runs, since
    // their stream calls wait on it; stopping it comes last. The result is ignored, so a stuck
    // handler delays closing but does not prevent it.
    handlers_->close(handlerCloseWait);
    net_->stop();
}

}  // namespace p2p
