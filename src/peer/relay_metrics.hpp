#pragma once
// The relay's metrics for Prometheus (relay --metrics ADDR): what the coordinator answered,
// what the circuit relay carries, the host's connections by transport and the process's own
// figures, served as GET /metrics in the text exposition format on an HTTP server of its own.
//
// Every figure is read from counters the parts keep as they go (relaxed atomics, a few
// nanoseconds per event), so a scrape costs a few reads of /proc and one moment under the
// memory registry's lock for its size. Labels take values from fixed
// sets only (routes, status classes, transports, error kinds): never a code, a peer or an
// address.

#include "p2p/protocol/relay/service_stats.hpp"
#include "src/coordinator/coordinator_counters.hpp"
#include "src/http/handler.hpp"
#include "src/http/server.hpp"
#include "src/peer/connection_tally.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace moravine {

struct relayMetricSources {
    std::shared_ptr<const coordinatorCounters> coordinator;
    // Live transfers in this relay's own registry; empty for a registry shared in Redis, whose
    // size is the store's to report.
    std::function<std::optional<uint64_t>()> liveTransfers;
    std::shared_ptr<const p2p::relay::serviceStats> relay;
    std::shared_ptr<const connectionTally> connections;
};

// The whole exposition, as a scrape would get it.
std::string relayMetricsText(const relayMetricSources& sources);

// GET /metrics (and HEAD); other paths 404, other methods 405.
http::handler relayMetricsHandler(relayMetricSources sources);

// The metrics server's bounds: a scraper or two and an operator's curl, never thousands of
// clients, so few connections, a small header and the coordinator's time limits. Each scrape
// is answered on the network thread from memory and /proc.
http::serverOptions relayMetricsServerOptions();

}  // namespace moravine
