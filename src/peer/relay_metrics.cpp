/*
 * Builds the relay's metrics page as Prometheus text and serves it over HTTP. Each scrape starts
 * from an empty exposition and fills it in a fixed order: coordinator, circuit relay, connections,
 * then the process's own figures; a source that is null is left out. The counters belong to the
 * parts that update them, and the handler shares ownership of them, so it only reads. Nothing is
 * cached between scrapes and no lock spans the page, so its figures may be moments apart.
 */
#include "src/peer/relay_metrics.hpp"

#include "src/http/router.hpp"
#include "src/metrics/exposition.hpp"
#include "src/metrics/process_stats.hpp"

#include <fmt/format.h>

namespace moravine {

namespace {

// Relaxed order is enough because each counter stands alone. It promises nothing between counters:
// if created is read as 5 and a sixth transfer is then created and claimed, the same page can show
// 6 claimed.
uint64_t read(const std::atomic<uint64_t>& value) {
    return value.load(std::memory_order_relaxed);
}

// Needs sources.coordinator to be set, which relayMetricsText checks. It takes all the sources
// because the live count comes from a callback, not from the counters.
void writeCoordinator(metrics::exposition& out, const relayMetricSources& sources) {
    const coordinatorCounters& c = *sources.coordinator;
    out.counter("moravine_transfers_created_total", "Transfers created by the coordinator.", read(c.created));
    out.counter("moravine_transfers_claimed_total",
                "Transfers handed out to the receiver that claimed their code.", read(c.claimed));
    out.counter("moravine_transfers_finalized_total", "Finalizes that recorded a transfer's digest and size.",
                read(c.finalized));
    out.counter("moravine_transfer_claim_misses_total",
                "Claims of a code that does not exist or has expired.", read(c.claimMisses));
    out.counter("moravine_transfer_claims_refused_total",
                "Claims refused because the client had used up its failed attempts (429).",
                read(c.claimsRefused));
    // With no callback, or one that returns nothing, the gauge is left out. A zero would claim an
    // empty registry.
    if (sources.liveTransfers) {
        if (auto live = sources.liveTransfers())
            out.gauge("moravine_transfers_live", "Transfers in this relay's registry now.",
                      static_cast<double>(*live));
    }
    // A labelled metric declares its name, type and help once, and its samples follow directly
    // under the same name.
    out.family(
        "moravine_registry_errors_total", "counter",
        "Registry operations that failed: shared store unreachable (unavailable) or registry full (busy).");
    out.sample("moravine_registry_errors_total", {{"kind", "unavailable"}}, read(c.registryUnavailable));
    out.sample("moravine_registry_errors_total", {{"kind", "busy"}}, read(c.registryBusy));
    out.family("moravine_http_requests_total", "counter",
               "Coordinator requests answered by its routes, by route and status class.");
    // Each pair is written even at zero, so its series exists before the first such request.
    // Position ties a name to its counters: coordinatorRouteNames and the first index of
    // c.requests must keep the same order.
    for (size_t route = 0; route < coordinatorRouteNames.size(); ++route) {
        // 1xx is never a final answer of these routes; its series would stay at zero.
        for (size_t statusClass = 1; statusClass < statusClassCount; ++statusClass) {
            // Index 0 stands for 1xx, hence the + 1: index 1 gives 2xx and index 3 gives 4xx.
            const std::string status = fmt::format("{}xx", statusClass + 1);
            out.sample("moravine_http_requests_total",
                       {{"route", coordinatorRouteNames[route]}, {"status", status}},
                       read(c.requests[route][statusClass]));
        }
    }
}

// Reservations and circuits held now can fall again, so they are gauges; the _total figures are
// counters, from which a scraper derives rates.
void writeRelay(metrics::exposition& out, const p2p::relay::serviceStats& s) {
    out.gauge("moravine_relay_reservations", "Relay reservations held now.",
              static_cast<double>(read(s.reservations)));
    out.counter("moravine_relay_reservations_granted_total",
                "New relay reservations granted (renewals not counted).", read(s.reservationsGranted));
    out.counter("moravine_relay_reservations_refused_total",
                "Relay reservation requests refused by the limits.", read(s.reservationsRefused));
    out.gauge("moravine_relay_circuits", "Relayed connections open now.",
              static_cast<double>(read(s.circuits)));
    out.counter("moravine_relay_circuits_opened_total", "Relayed connections opened.",
                read(s.circuitsOpened));
    out.counter("moravine_relay_circuits_refused_total", "Relayed connection requests refused or failed.",
                read(s.circuitsRefused));
    out.counter("moravine_relay_bytes_total", "Bytes carried over relayed connections, both directions.",
                read(s.bytesRelayed));
}

void writeConnections(metrics::exposition& out, const connectionTally& t) {
    out.family("moravine_relay_connections", "gauge", "The relay host's connections open now, by transport.");
    for (size_t i = 0; i < connectionTransports.size(); ++i)
        out.sample("moravine_relay_connections", {{"transport", connectionTransports[i]}},
                   static_cast<double>(read(t.open[i])));
    out.family("moravine_relay_connections_opened_total", "counter",
               "Connections the relay host opened or accepted, by transport.");
    // A second loop rather than two samples per pass, because the text format keeps all samples of
    // one family together.
    for (size_t i = 0; i < connectionTransports.size(); ++i)
        out.sample("moravine_relay_connections_opened_total", {{"transport", connectionTransports[i]}},
                   read(t.opened[i]));
}

}  // namespace

std::string relayMetricsText(const relayMetricSources& sources) {
    metrics::exposition out;
    if (sources.coordinator) writeCoordinator(out, sources);
    if (sources.relay) writeRelay(out, *sources.relay);
    if (sources.connections) writeConnections(out, *sources.connections);
    metrics::writeProcessStats(out, metrics::readProcessStats());
    return out.text();
}

// The handler owns the sources from here on. Whatever liveTransfers points to must outlive the
// handler, since each scrape calls it.
http::handler relayMetricsHandler(relayMetricSources sources) {
    http::router routes;
    routes.handle("GET /metrics", [sources = std::move(sources)](http::responseWriter& w, http::request&) {
        const std::string text = relayMetricsText(sources);
        w.header().set(boost::beast::http::field::content_type, metrics::contentType);
        // A cached page would show a scraper old figures as current ones.
        w.header().set(boost::beast::http::field::cache_control, "no-store");
        w.writeHeader(200);
        (void)w.write(text);
    });
    return routes.toHandler();
}

http::serverOptions relayMetricsServerOptions() {
    http::serverOptions options;
    options.readHeaderTimeout = std::chrono::seconds(10);
    options.idleTimeout = std::chrono::seconds(60);
    options.maxConnections = 16;
    // Half of the total, so one client cannot take up every connection.
    options.maxConnectionsPerClient = 8;
    options.maxHeaderBytes = 8 * 1024;
    // The handler runs on the server's network thread, so whatever a scrape collects must not wait
    // on anything slow.
    options.inlineHandlers = true;
    // A scrape is a GET; any body is read no further than this.
    options.inlineBodyLimit = 1024;
    options.inlineBodyTimeout = std::chrono::seconds(10);
    return options;
}

}  // namespace moravine
