#include "p2p/nat/upnp_gateway.hpp"

#include "p2p/nat/errors.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <string>

namespace p2p::nat {

namespace {

// UPnP error codes of AddPortMapping (WANIPConnection:2, section 2.4.16).
constexpr int conflictInMappingEntry = 718;
constexpr int onlyPermanentLeasesSupported = 725;

// A mapping we asked for shows this, so a user listing the router's table knows whose it is.
constexpr const char* mappingDescription = "libp2p";

const char* protocolName(protocol proto) {
    return proto == protocol::tcp ? "TCP" : "UDP";
}

class upnpGateway final : public gateway {
public:
    upnpGateway(UPNPUrls urls, IGDdatas data, std::string lanAddress)
        : urls_(urls), data_(data), lanAddress_(std::move(lanAddress)) {}
    ~upnpGateway() override { FreeUPNPUrls(&urls_); }
    upnpGateway(const upnpGateway&) = delete;
    upnpGateway& operator=(const upnpGateway&) = delete;

    std::string_view name() const override { return "upnp"; }

    result<asio::ip::address_v4> externalAddress() override {
        char text[64] = {};
        if (UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, text) != UPNPCOMMAND_SUCCESS)
            return make_error_code(errc::requestFailed);
        error_code ec;
        auto address = asio::ip::make_address_v4(text, ec);
        if (ec || address.is_unspecified()) return make_error_code(errc::noExternalAddress);
        return address;
    }

    result<grantedMapping> addMapping(protocol proto, uint16_t internalPort,
                                      std::chrono::seconds lease) override {
        const std::string port = std::to_string(internalPort);
        std::string leaseText = std::to_string(std::max<std::chrono::seconds::rep>(lease.count(), 1));
        int r = add(proto, port, port, leaseText);
        if (r == onlyPermanentLeasesSupported) {
            // IGD v1 devices may only keep mappings until removed; we remove ours at close.
            leaseText = "0";
            r = add(proto, port, port, leaseText);
        }
        if (r == UPNPCOMMAND_SUCCESS)
            return grantedMapping{internalPort, std::chrono::seconds(std::stoll(leaseText))};
        if (r != conflictInMappingEntry) return make_error_code(errc::requestFailed);
        // Another host holds that external port: IGD v2 can pick a free one for us.
        char reserved[8] = {};
        r = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), port.c_str(),
                                   lanAddress_.c_str(), mappingDescription, protocolName(proto), nullptr,
                                   leaseText.c_str(), reserved);
        if (r != UPNPCOMMAND_SUCCESS) return make_error_code(errc::requestFailed);
        int external = std::atoi(reserved);
        if (external <= 0 || external > 65535) return make_error_code(errc::requestFailed);
        return grantedMapping{static_cast<uint16_t>(external), std::chrono::seconds(std::stoll(leaseText))};
    }

    void deleteMapping(protocol proto, uint16_t, uint16_t externalPort) override {
        const std::string port = std::to_string(externalPort);
        UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, port.c_str(), protocolName(proto),
                               nullptr);
    }

private:
    int add(protocol proto, const std::string& external, const std::string& internal,
            const std::string& lease) {
        return UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, external.c_str(),
                                   internal.c_str(), lanAddress_.c_str(), mappingDescription,
                                   protocolName(proto), nullptr, lease.c_str());
    }

    UPNPUrls urls_;
    IGDdatas data_;
    std::string lanAddress_;  // our address on the gateway's side: the mapping's target
};

}  // namespace

result<std::unique_ptr<gateway>> discoverUpnp(std::chrono::milliseconds timeout) {
    int error = 0;
    auto delay = static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    UPNPDev* devices = upnpDiscover(delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return make_error_code(errc::noGateway);
    UPNPUrls urls{};
    IGDdatas data{};
    char lan[64] = {};
    int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
    freeUPNPDevlist(devices);
    // 1: a connected internet gateway. Anything else (none, not connected, not a gateway)
    // cannot forward ports to the internet for us.
    if (found != 1) {
        FreeUPNPUrls(&urls);  // frees what is set and clears it: safe whatever was found
        return make_error_code(errc::noGateway);
    }
    return std::unique_ptr<gateway>(std::make_unique<upnpGateway>(urls, data, std::string(lan)));
}

}  // namespace p2p::nat
