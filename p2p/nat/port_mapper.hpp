#pragma once
// Port mapping in the background: asks the local internet gateway (NAT-PMP or UPnP) to
// forward our listening TCP and UDP ports, renews the mappings, and removes them at close.
// The external addresses the mappings make are reported through a callback and can be read
// at any time; the host adds them to the addresses it announces.
//
// 1. start() returns at once; a thread of the mapper's own does the rest, so a slow or
//    missing gateway never delays start-up.
// 2. Discovery: NAT-PMP, then UPnP, each bounded by discoveryTimeout. No gateway: the mapper
//    gives up quietly (settled, no addresses) and its thread ends.
// 3. Each mappable listening port is mapped, preferably to the same external port; the
//    gateway's external address is read with every round.
// 4. The thread sleeps until the next renewal (or close) and maps again.
// 5. close() wakes it; it removes the mappings it holds and the thread is joined. A gateway
//    call in flight finishes first (its time limits bound the wait).
//
// Thread-safe. The callback runs on the mapper's thread, never under the mapper's lock; it
// must not call close().

#include "p2p/multiaddr/multiaddr.hpp"
#include "p2p/nat/mapping_table.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace p2p::nat {

struct portMapperOptions {
    // How long each way of finding a gateway may take.
    std::chrono::milliseconds discoveryTimeout{2000};
    // The lifetime we ask for; mappings are renewed halfway through what the gateway grants.
    // Short enough that mappings left behind by a crash do not linger for long.
    std::chrono::seconds lease{3600};
    // How the gateway is found; discoverGateway unless a caller knows better.
    std::function<result<std::unique_ptr<gateway>>(std::chrono::milliseconds)> discover = discoverGateway;
};

class portMapper {
public:
    using changeFn = std::function<void(const std::vector<multiaddr>& externalAddresses)>;

    // Maps the mappable ones among `listenAddresses`; `onChange` hears of every change of the
    // external addresses (may be empty).
    static std::unique_ptr<portMapper> start(std::vector<multiaddr> listenAddresses, changeFn onChange = {},
                                             portMapperOptions options = {});
    ~portMapper();
    portMapper(const portMapper&) = delete;
    portMapper& operator=(const portMapper&) = delete;

    // The external addresses of the mappings held now.
    std::vector<multiaddr> externalAddresses() const;
    // "upnp" or "nat-pmp" once a gateway was found; empty before and without one.
    std::string gatewayName() const;
    // Whether discovery has finished, a gateway found or not.
    bool settled() const;
    // Waits until settled() or `limit`; returns settled().
    bool waitSettled(std::chrono::steady_clock::duration limit) const;

    // Removes our mappings and joins the thread. Idempotent. While discovery still runs there
    // is nothing to remove: the thread is left to finish discovery on its own and end, so
    // closing never waits for a gateway that may not exist.
    void close();

private:
    struct state;

    explicit portMapper(std::shared_ptr<state> s) : state_(std::move(s)) {}
    static void run(const std::shared_ptr<state>& s);

    std::shared_ptr<state> state_;
    std::thread thread_;
};

}  // namespace p2p::nat
