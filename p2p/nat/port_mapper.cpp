/*
 * Runs port mapping on a thread of its own: find a gateway, map what is due, publish the external
 * addresses, sleep until the next renewal, and remove the mappings at close. The thread alone uses
 * the table and the gateway, so neither needs a lock. It shares only the state struct with the
 * portMapper object, whose getters read results from it and whose close() sets a flag there and
 * wakes the thread.
 */
#include "p2p/nat/port_mapper.hpp"

#include "p2p/core/log.hpp"
#include "p2p/nat/errors.hpp"
#include "p2p/nat/natpmp_gateway.hpp"
#include "p2p/nat/upnp_gateway.hpp"

namespace p2p::nat {

namespace {

std::string_view protocolName(protocol proto) {
    return proto == protocol::tcp ? "tcp" : "udp";
}

std::string joined(const std::vector<multiaddr>& addresses) {
    std::string out;
    for (const auto& a : addresses) {
        if (!out.empty()) out += ' ';
        out += a.toString();
    }
    return out;
}

}  // namespace

result<std::unique_ptr<gateway>> discoverGateway(std::chrono::milliseconds timeout) {
    if (auto gw = discoverNatPmp(timeout)) return gw;
    if (auto gw = discoverUpnp(timeout)) return gw;
    // The errors of both searches are dropped; the caller learns only that neither found a
    // gateway.
    return make_error_code(errc::noGateway);
}

// Owned jointly by the mapper and its thread, so it outlives whichever ends first. The const
// members are read without the lock; the mutex guards closing, settled, gatewayName and external.
struct portMapper::state {
    state(std::vector<multiaddr> listen, changeFn change, portMapperOptions opts)
        : listenAddresses(std::move(listen)), onChange(std::move(change)), options(std::move(opts)) {}

    const std::vector<multiaddr> listenAddresses;
    const changeFn onChange;
    const portMapperOptions options;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool closing = false;
    bool settled = false;
    std::string gatewayName;
    std::vector<multiaddr> external;
};

std::unique_ptr<portMapper> portMapper::start(std::vector<multiaddr> listenAddresses, changeFn onChange,
                                              portMapperOptions options) {
    auto s = std::make_shared<state>(std::move(listenAddresses), std::move(onChange), std::move(options));
    std::unique_ptr<portMapper> mapper(new portMapper(s));
    // The thread captures the state and not the mapper, because close() may detach it and the
    // mapper can then be destroyed while discovery still runs.
    mapper->thread_ = std::thread([s] { run(s); });
    return mapper;
}

portMapper::~portMapper() {
    close();
}

void portMapper::close() {
    bool discovering = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        // Read under the same lock that sets closing, which leaves two cases. If settled is false,
        // run() will see closing when discovery ends and drop the gateway before mapping anything,
        // so detaching leaves no mapping behind. If it is true, run() may hold mappings, and the
        // join waits for their removal.
        discovering = !state_->settled;
        state_->changed.notify_all();
    }
    // After a join or detach the thread is no longer joinable, so a later call, such as the
    // destructor's, ends here.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    if (discovering) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::vector<multiaddr> portMapper::externalAddresses() const {
    std::lock_guard lock(state_->mutex);
    return state_->external;
}

std::string portMapper::gatewayName() const {
    std::lock_guard lock(state_->mutex);
    return state_->gatewayName;
}

bool portMapper::settled() const {
    std::lock_guard lock(state_->mutex);
    return state_->settled;
}

bool portMapper::waitSettled(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->settled; });
}

void portMapper::run(const std::shared_ptr<state>& s) {
    mappingTable table(s->listenAddresses);
    std::unique_ptr<gateway> gw;
    // With nothing to map, discovery is skipped and the mapper settles at once without a gateway.
    if (!table.mappings().empty()) {
        auto found = s->options.discover(s->options.discoveryTimeout);
        if (found) {
            gw = std::move(*found);
            P2P_LOG(nat, "gateway found kind={}", gw->name());
        } else {
            P2P_LOG(nat, "no gateway found: {}", found.error().message());
        }
    }
    {
        std::lock_guard lock(s->mutex);
        // Closed during discovery: nothing is mapped yet, and nobody waits for this thread.
        if (s->closing) gw.reset();
        // Set on every outcome, found or not, or waitSettled() would sit out its whole limit.
        s->settled = true;
        if (gw) s->gatewayName = std::string(gw->name());
        s->changed.notify_all();
    }
    if (!gw) return;

    std::vector<multiaddr> published;
    while (true) {
        {
            std::lock_guard lock(s->mutex);
            if (s->closing) break;
        }
        auto now = mappingTable::clock::now();
        auto due = table.due(now);
        if (!due.empty()) {
            auto external = gw->externalAddress();
            if (!external) P2P_LOG(nat, "gateway gave no external address: {}", external.error().message());
            table.setExternalAddress(external ? std::optional(*external) : std::nullopt);
            for (size_t index : due) {
                {
                    std::lock_guard lock(s->mutex);
                    // Leaves only this round. The wait below then returns at once, as closing is
                    // set, and the mappings granted so far are removed after the loop.
                    if (s->closing) break;
                }
                const auto& m = table.mappings()[index];
                const bool renewal = m.externalPort.has_value();
                P2P_LOG(nat, "mapping {} proto={} port={} lease={}s",
                        renewal ? "renewal requested" : "requested", protocolName(m.proto), m.internalPort,
                        s->options.lease.count());
                auto grant = gw->addMapping(m.proto, m.internalPort, s->options.lease);
                if (grant) {
                    P2P_LOG(nat, "mapping {} proto={} port={} external={} lifetime={}s",
                            renewal ? "renewed" : "granted", protocolName(m.proto), m.internalPort,
                            grant->externalPort, grant->lifetime.count());
                    table.granted(index, *grant, mappingTable::clock::now());
                } else {
                    P2P_LOG(nat, "mapping refused proto={} port={}: {}", protocolName(m.proto),
                            m.internalPort, grant.error().message());
                    table.failed(index, mappingTable::clock::now());
                }
            }
        }
        auto addresses = table.externalAddresses();
        // published starts empty, so a first round that yields no address makes no callback.
        if (addresses != published) {
            published = addresses;
            P2P_LOG(nat, "external addresses now [{}]", joined(addresses));
            {
                std::lock_guard lock(s->mutex);
                s->external = addresses;
            }
            // Called after external is stored and the lock released, so the callback can call
            // externalAddresses() and gets the new list.
            if (s->onChange) s->onChange(addresses);
        }
        // Held from here into the wait, so a close() cannot slip in between the check of closing
        // and the sleep and have its wake-up lost. The lock ends with the loop body, so the
        // removals below run without it.
        std::unique_lock lock(s->mutex);
        auto next = table.nextDue().value_or(mappingTable::clock::now() + mappingTable::retryInterval);
        s->changed.wait_until(lock, next, [&] { return s->closing; });
        if (s->closing) break;
    }
    for (const auto& m : table.mappings()) {
        // Tests the granted port and not the external address, so a mapping is removed even if the
        // gateway never gave a usable address.
        if (!m.externalPort) continue;
        gw->deleteMapping(m.proto, m.internalPort, *m.externalPort);
        P2P_LOG(nat, "mapping removed proto={} port={} external={}", protocolName(m.proto), m.internalPort,
                *m.externalPort);
    }
    std::lock_guard lock(s->mutex);
    s->external.clear();
}

}  // namespace p2p::nat
