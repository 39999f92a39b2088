#include "p2p/nat/natpmp_gateway.hpp"

#include "p2p/nat/errors.hpp"

#include <natpmp.h>
#include <net/route.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace p2p::nat {

namespace {

class natpmpGateway final : public gateway {
public:
    natpmpGateway(natpmp_t handle, std::chrono::milliseconds timeout) : handle_(handle), timeout_(timeout) {}
    ~natpmpGateway() override { closenatpmp(&handle_); }
    natpmpGateway(const natpmpGateway&) = delete;
    natpmpGateway& operator=(const natpmpGateway&) = delete;

    std::string_view name() const override { return "nat-pmp"; }

    result<asio::ip::address_v4> externalAddress() override {
        if (sendpublicaddressrequest(&handle_) < 0) return make_error_code(errc::requestFailed);
        auto response = await();
        if (!response) return response.error();
        if (response->type != NATPMP_RESPTYPE_PUBLICADDRESS) return make_error_code(errc::requestFailed);
        asio::ip::address_v4 address(ntohl(response->pnu.publicaddress.addr.s_addr));
        if (address.is_unspecified()) return make_error_code(errc::noExternalAddress);
        return address;
    }

    result<grantedMapping> addMapping(protocol proto, uint16_t internalPort,
                                      std::chrono::seconds lease) override {
        int code = proto == protocol::tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
        auto seconds = static_cast<uint32_t>(std::max<std::chrono::seconds::rep>(lease.count(), 1));
        if (sendnewportmappingrequest(&handle_, code, internalPort, internalPort, seconds) < 0)
            return make_error_code(errc::requestFailed);
        auto response = await();
        if (!response) return response.error();
        // RFC 6886 section 3.3: a lifetime of zero in a reply means the request failed.
        if (response->pnu.newportmapping.mappedpublicport == 0 || response->pnu.newportmapping.lifetime == 0)
            return make_error_code(errc::requestFailed);
        return grantedMapping{response->pnu.newportmapping.mappedpublicport,
                              std::chrono::seconds(response->pnu.newportmapping.lifetime)};
    }

    void deleteMapping(protocol proto, uint16_t internalPort, uint16_t) override {
        // RFC 6886 section 3.4: a request with lifetime zero (and external port zero) removes it.
        int code = proto == protocol::tcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
        if (sendnewportmappingrequest(&handle_, code, internalPort, 0, 0) >= 0) (void)await();
    }

    // Waits for the answer to the request just sent, resending on libnatpmp's schedule,
    // until timeout_.
    result<natpmpresp_t> await() {
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (true) {
            natpmpresp_t response{};
            int r = readnatpmpresponseorretry(&handle_, &response);
            if (r >= 0) return response;
            if (r != NATPMP_TRYAGAIN) return make_error_code(errc::requestFailed);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return make_error_code(errc::timedOut);
            timeval retry{};
            getnatpmprequesttimeout(&handle_, &retry);
            auto untilRetry = std::chrono::milliseconds(retry.tv_sec * 1000 + retry.tv_usec / 1000);
            pollfd fd{handle_.s, POLLIN, 0};
            ::poll(&fd, 1,
                   static_cast<int>(std::clamp(untilRetry, std::chrono::milliseconds(1), left).count()));
        }
    }

private:
    natpmp_t handle_;
    std::chrono::milliseconds timeout_;
};

// The default router of the calling thread's network namespace (network byte order); 0 when
// there is none; nullopt when the routing table cannot be read. libnatpmp's own lookup reads
// /proc/net/route, the table of the namespace the process's first thread is in, so a thread
// in a namespace of its own (tests build whole hosts inside one) would ask a router it cannot
// reach.
std::optional<in_addr_t> defaultRouter() {
    std::ifstream table("/proc/thread-self/net/route");
    if (!table) return std::nullopt;
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, router;
        unsigned flags = 0;
        fields >> name >> destination >> router >> std::hex >> flags;
        if (!fields || destination != "00000000" || !(flags & RTF_GATEWAY)) continue;
        // The kernel prints the address as the 32-bit value it stores: network byte order.
        uint32_t address = 0;
        auto [end, ec] = std::from_chars(router.data(), router.data() + router.size(), address, 16);
        if (ec == std::errc{} && end == router.data() + router.size()) return static_cast<in_addr_t>(address);
    }
    return in_addr_t{0};
}

}  // namespace

result<std::unique_ptr<gateway>> discoverNatPmp(std::chrono::milliseconds timeout) {
    natpmp_t handle{};
    auto router = defaultRouter();
    // No default route: nobody to ask.
    if (router && *router == 0) return make_error_code(errc::noGateway);
    if ((router ? initnatpmp(&handle, 1, *router) : initnatpmp(&handle, 0, 0)) < 0)
        return make_error_code(errc::noGateway);
    auto gw = std::make_unique<natpmpGateway>(handle, timeout);
    auto external = gw->externalAddress();
    if (!external) return make_error_code(errc::noGateway);
    return std::unique_ptr<gateway>(std::move(gw));
}

}  // namespace p2p::nat
