/*
 * Builds one puncher for each transport passed in and hands them with the host to a new service.
 */
#include "p2p/protocol/holepunch/attach.hpp"

#include "p2p/protocol/holepunch/quic_puncher.hpp"
#include "p2p/protocol/holepunch/tcp_puncher.hpp"

namespace p2p::holepunch {

std::shared_ptr<service> attachService(std::shared_ptr<asyncHost> host, upgraderPtr tcpUpgrader,
                                       std::shared_ptr<quic::quicTransport> quic, serviceOptions options) {
    std::vector<puncherPtr> punchers;
    // Taken before `host` is moved below. The punchers get only this weak pointer, so holding them
    // does not keep the host alive.
    std::weak_ptr<asyncHost> weak = host;
    if (tcpUpgrader) punchers.push_back(std::make_shared<tcpPuncher>(weak, std::move(tcpUpgrader)));
    if (quic) punchers.push_back(std::make_shared<quicPuncher>(weak, std::move(quic)));
    return service::create(std::move(host), std::move(punchers), std::move(options));
}

}  // namespace p2p::holepunch
