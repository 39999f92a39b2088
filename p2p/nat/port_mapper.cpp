#include "p2p/nat/port_mapper.hpp"

#include "p2p/nat/errors.hpp"
#include "p2p/nat/natpmp_gateway.hpp"
#include "p2p/nat/upnp_gateway.hpp"

namespace p2p::nat {

result<std::unique_ptr<gateway>> discoverGateway(std::chrono::milliseconds timeout) {
    if (auto gw = discoverNatPmp(timeout)) return gw;
    if (auto gw = discoverUpnp(timeout)) return gw;
    return make_error_code(errc::noGateway);
}

std::unique_ptr<portMapper> portMapper::start(std::vector<multiaddr> listenAddresses, changeFn onChange,
                                              portMapperOptions options) {
    std::unique_ptr<portMapper> mapper(
        new portMapper(std::move(listenAddresses), std::move(onChange), std::move(options)));
    mapper->thread_ = std::thread([m = mapper.get()] { m->run(); });
    return mapper;
}

portMapper::portMapper(std::vector<multiaddr> listenAddresses, changeFn onChange, portMapperOptions options)
    : listenAddresses_(std::move(listenAddresses)),
      onChange_(std::move(onChange)),
      options_(std::move(options)) {}

portMapper::~portMapper() {
    close();
}

void portMapper::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::vector<multiaddr> portMapper::externalAddresses() const {
    std::lock_guard lock(mutex_);
    return external_;
}

std::string portMapper::gatewayName() const {
    std::lock_guard lock(mutex_);
    return gatewayName_;
}

bool portMapper::settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
}

bool portMapper::waitSettled(std::chrono::steady_clock::duration limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return settled_; });
}

void portMapper::run() {
    mappingTable table(listenAddresses_);
    std::unique_ptr<gateway> gw;
    if (!table.mappings().empty()) {
        auto found = options_.discover(options_.discoveryTimeout);
        if (found) gw = std::move(*found);
    }
    {
        std::lock_guard lock(mutex_);
        settled_ = true;
        if (gw) gatewayName_ = std::string(gw->name());
        changed_.notify_all();
    }
    if (!gw) return;

    std::vector<multiaddr> published;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (closing_) break;
        }
        auto now = mappingTable::clock::now();
        auto due = table.due(now);
        if (!due.empty()) {
            auto external = gw->externalAddress();
            table.setExternalAddress(external ? std::optional(*external) : std::nullopt);
            for (size_t index : due) {
                {
                    std::lock_guard lock(mutex_);
                    if (closing_) break;
                }
                const auto& m = table.mappings()[index];
                auto grant = gw->addMapping(m.proto, m.internalPort, options_.lease);
                if (grant) {
                    table.granted(index, *grant, mappingTable::clock::now());
                } else {
                    table.failed(index, mappingTable::clock::now());
                }
            }
        }
        auto addresses = table.externalAddresses();
        if (addresses != published) {
            published = addresses;
            {
                std::lock_guard lock(mutex_);
                external_ = addresses;
            }
            if (onChange_) onChange_(addresses);
        }
        std::unique_lock lock(mutex_);
        auto next = table.nextDue().value_or(mappingTable::clock::now() + mappingTable::retryInterval);
        changed_.wait_until(lock, next, [&] { return closing_; });
        if (closing_) break;
    }
    for (const auto& m : table.mappings())
        if (m.externalPort) gw->deleteMapping(m.proto, m.internalPort, *m.externalPort);
    std::lock_guard lock(mutex_);
    external_.clear();
}

}  // namespace p2p::nat
