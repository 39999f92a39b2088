/*
 * Lets blocking callers set up and use the relay client and service, which work on the host's
 * network thread. Each operation is packed as a coroutine for call(), which waits for the result
 * or returns a fallback if the thread stops first. That fallback is a null pointer when attaching
 * and an error when reserving.
 */
#include "p2p/blocking/relay_host.hpp"

#include "p2p/host/errors.hpp"

namespace p2p::relay {

namespace {

template <class T>
awaitable<T> now(std::function<T()> fn) {
    co_return fn();
}

}  // namespace

std::shared_ptr<relayClient> enableClient(host& h, upgraderPtr up, clientOptions options) {
    auto core = h.core();
    // Null also comes back on the network thread itself, where call() refuses to wait.
    return h.thread()->call<std::shared_ptr<relayClient>>(
        [core, up, options] {
            return now<std::shared_ptr<relayClient>>([core, up, options] {
                // Checking and attaching happen in one step on the network thread, so no other
                // work there can close the core in between.
                return core->isClosed() ? nullptr : relayClient::attach(core, up, options);
            });
        },
        nullptr);
}

std::shared_ptr<relayService> enableService(host& h, serviceOptions options) {
    auto core = h.core();
    return h.thread()->call<std::shared_ptr<relayService>>(
        [core, options] {
            return now<std::shared_ptr<relayService>>(
                [core, options] { return core->isClosed() ? nullptr : relayService::start(core, options); });
        },
        nullptr);
}

boost::system::result<reservation> reserve(host& h, std::shared_ptr<relayClient> client, peerId relay,
                                           std::vector<multiaddr> addresses,
                                           std::chrono::steady_clock::duration timeout) {
    // Tested first because call() would return the closed fallback here too, hiding the real
    // cause.
    if (h.thread()->isCurrent()) return make_error_code(hostErrc::onNetworkThread);
    using outcome = std::tuple<error_code, reservation>;
    auto [ec, granted] = h.thread()->call<outcome>(
        [client, relay, addresses, timeout] { return client->asyncReserve(relay, addresses, timeout); },
        outcome{make_error_code(hostErrc::closed), reservation{}});
    if (ec) return ec;
    return granted;
}

boost::system::result<reservation> reserve(host& h, peerId relay, std::vector<multiaddr> addresses,
                                           std::chrono::steady_clock::duration timeout) {
    auto client = h.relayClient();
    if (!client) return make_error_code(errc::closed);
    return reserve(h, std::move(client), std::move(relay), std::move(addresses), timeout);
}

}  // namespace p2p::relay
