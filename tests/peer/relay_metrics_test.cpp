// The relay's metrics as an operator's Prometheus sees them: the real relay with --metrics,
// driven by real clients, scraped over HTTP, checked by promtool and by a Prometheus server.

#include "src/coordinator/client.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/json/json.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/transfer_fixture.hpp"
#include "tests/support/wire_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <functional>
#include <map>
#include <sstream>

namespace moravine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Every series of one scrape, "name{labels}" to value.
using seriesMap = std::map<std::string, double>;

// Turns the text exposition into a map from series to value.
// `moravine_http_requests_total{route="create",status="2xx"} 1` gives the part before the last
// blank as the key, labels included, and 1 as the value. Callers therefore have to spell label
// names, order and quotes just as the relay prints them.
seriesMap parseExposition(const std::string& text) {
    seriesMap out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // HELP and TYPE lines start with `#` and carry no sample.
        if (line.empty() || line[0] == '#') continue;
        // Splitting at the last blank keeps a blank inside a label value in the key. It relies on
        // the value being the last thing on the line.
        const auto blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        // stod also reads `NaN` and `+Inf`, and throws on text that is no number. If a series came
        // twice, the later line would win.
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// A program on the PATH, or empty.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH becomes an empty stream, so the loop body never runs and the result is empty.
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry leaves the bare name, which is looked up in the working folder. The
        // first match in PATH order wins.
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

std::string hostPort(const std::string& url) {
    return url.substr(url.find("://") + 3);
}

// A relay with metrics on a free loopback port and `extra` flags.
class metricsRelay {
public:
    // The metrics port is chosen before the relay starts, so the test knows where to scrape
    // without reading it from the relay's output.
    explicit metricsRelay(std::vector<std::string> extra = {})
        : metrics_("127.0.0.1:" + std::to_string(freeLoopbackPort())), relay_(withMetrics(metrics_, extra)) {}

    relayProcess& relay() { return relay_; }
    const std::string& metricsAddress() const { return metrics_; }

    // The raw reply, for tests that look at status, headers or the text itself; scrape() builds on
    // it.
    httpReply scrapeReply() { return httpRequest(metrics_, "GET", "/metrics"); }
    seriesMap scrape() {
        httpReply reply = scrapeReply();
        // A bad status marks the test as failed but does not stop it, as a function that returns a
        // value cannot use ASSERT. The caller then gets whatever the body parses to.
        EXPECT_EQ(reply.status, 200) << reply.err.text() << relay_.errText();
        return parseExposition(reply.body);
    }

    // Waits until `series` reads `value` (safety limit only).
    bool waitFor(const std::string& series, double value) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const seriesMap now = scrape();
            // A series that is not there yet counts as "not yet", not as an error. Exact
            // comparison of doubles works because the awaited values are whole numbers.
            if (now.contains(series) && now.at(series) == value) return true;
            // The deadline is checked after a scrape, so the series is read at least once even if
            // that scrape was slow.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The coordinator's answer to one request.
    int coordinatorStatus(std::string_view method, std::string_view target, std::string_view body = {}) {
        // The coordinator is known by its URL, hence the conversion to host and port. Only the
        // status is kept, so a transport error shows up as a status mismatch in the caller.
        return httpRequest(hostPort(relay_.coordinator()), method, target, body).status;
    }

private:
    // Static because the constructor calls it while the object is still being built. `extra` is a
    // copy, so the caller's list stays as it was.
    static std::vector<std::string> withMetrics(const std::string& address, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--metrics", address});
        return extra;
    }

    // Must stay declared before relay_: members are initialized in declaration order, and relay_
    // is started with this address.
    std::string metrics_;
    relayProcess relay_;
};

// A transfer offered under the relay's own peer ID (the coordinator only checks its form).
transfer createTransfer(relayProcess& relay) {
    transferCreate create;
    // The relay's address ends in its peer ID, so the text after the last slash is the ID.
    create.PeerID = relay.address().substr(relay.address().rfind('/') + 1);
    create.Addresses = {relay.address()};
    create.Name = "notes.txt";
    // Size and hash describe no real file; 64 characters is the length of a SHA-256 in hex. No
    // content is sent for this transfer.
    create.Size = 3;
    create.SHA256 = std::string(64, 'a');
    transfer created;
    // postJSON returns an error that tests true on failure and fills `created` otherwise. After a
    // failure the test goes on with `created` as it stands, so later steps may fail too.
    if (auto err = postJSON(context::background(), relay.coordinator() + "/v1/transfers", create, created))
        ADD_FAILURE() << "create: " << err.text();
    return created;
}

// Checks the exposition twice: first the content type and the TYPE lines in this process, then the
// whole text with promtool. Where promtool is absent the first half has still run, although the
// test is reported as skipped.
TEST(RelayMetrics, TheExpositionPassesPromtool) {
    metricsRelay m;
    ASSERT_TRUE(m.relay().ready());
    createTransfer(m.relay());
    httpReply reply = m.scrapeReply();
    ASSERT_EQ(reply.status, 200) << reply.err.text();
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // Each string runs to the end of its line, so the type must match in full as well as the name.
    for (const char* family :
         {"# TYPE moravine_transfers_created_total counter\n", "# TYPE moravine_transfers_live gauge\n",
          "# TYPE moravine_http_requests_total counter\n", "# TYPE moravine_relay_bytes_total counter\n",
          "# TYPE moravine_relay_connections gauge\n", "# TYPE process_resident_memory_bytes gauge\n",
          "# TYPE process_open_fds gauge\n", "# TYPE process_threads gauge\n"})
        EXPECT_NE(reply.body.find(family), std::string::npos) << family;
    // The two listeners are separate: the coordinator answers on its own address, while the
    // metrics address gives 404 for another path and 405 for another method.
    EXPECT_EQ(m.coordinatorStatus("GET", "/health"), 200);
    EXPECT_EQ(httpRequest(m.metricsAddress(), "GET", "/").status, 404);
    EXPECT_EQ(httpRequest(m.metricsAddress(), "POST", "/metrics").status, 405);

    const std::string promtool = findProgram("promtool");
    if (promtool.empty())
        GTEST_SKIP() << "promtool is missing (Debian package prometheus; scripts/setup installs it)";
    scratchDir dir;
    writeFile(dir / "metrics.txt", reply.body);
    // promtool reads the metrics from standard input, so a shell does the redirection. Program and
    // file are passed as `$0` and `$1`, which keeps odd characters in their paths out of the
    // script text.
    processResult check =
        runProcess({"/bin/sh", "-c", "\"$0\" check metrics < \"$1\"", promtool, dir / "metrics.txt"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err << reply.body;
}

// Runs a table of steps against one relay, with a scrape before and after each, and compares the
// difference with the step's `moves`. The steps depend on their order: "create" fills `offered`
// for the claim, finalize and miss steps, and the miss uses up the failure allowance that the
// refused claim needs gone.
TEST(RelayMetrics, CountersMoveByExactlyWhatTheRelayDid) {
    // One failed claim a minute, so the second miss is refused.
    metricsRelay m({"--claim-failures", "1"});
    ASSERT_TRUE(m.relay().ready());
    scratchDir dir;
    // Filled by the "create" step and read by later ones. The lambdas capture by reference, so
    // they see the value at the time they run, not when the table is built.
    transfer offered;
    // Kept outside the step so that the receiver's output can be checked after the loop.
    std::optional<processResult> received;
    const std::string body = randomBytes(256 * 1024, 7);
    const std::string http = "moravine_http_requests_total";
    struct step {
        const char* name;
        std::function<void()> run;
        seriesMap moves;  // every counter below not named here stays put
    } steps[] = {
        {"create",
         [&] { offered = createTransfer(m.relay()); },
         {{"moravine_transfers_created_total", 1},
          {"moravine_transfers_live", 1},
          {http + "{route=\"create\",status=\"2xx\"}", 1}}},
        {"claim",
         [&] { claimCode(m.relay().coordinator(), offered.Code); },
         {{"moravine_transfers_claimed_total", 1}, {http + "{route=\"claim\",status=\"2xx\"}", 1}}},
        {"finalize",
         [&] {
             // Finalizing presents the capability that create returned. The new hash of 64 `b`s
             // differs from the 64 `a`s offered at first, while the size stays 3.
             transferFinalize f{offered.Capability, std::string(64, 'b'), 3};
             transfer out;
             const std::string url = m.relay().coordinator() + "/v1/transfers/" + offered.Code + "/finalize";
             if (auto err = postJSON(context::background(), url, f, out)) ADD_FAILURE() << err.text();
         },
         {{"moravine_transfers_finalized_total", 1}, {http + "{route=\"finalize\",status=\"2xx\"}", 1}}},
        {"relayed transfer",
         [&] {
             wireScript script;
             script.body = body;
             // Together with noHolePunching this keeps the transfer on the relay. With a direct
             // path the byte count checked after the loop would not cover the body.
             script.circuitOnly = true;
             script.noHolePunching = true;
             // Offers a second transfer through the same coordinator, which is why this step
             // expects one more created, claimed and live. The sender is destroyed when the lambda
             // returns, before the closing scrape.
             wireFixture sender(dir / "sender.key", m.relay().coordinator(), m.relay().address(), script);
             received = runReceive(m.relay(), sender.code(), dir / "out", dir.path().string(),
                                   {"--key", dir / "receiver.key"});
             EXPECT_EQ(received->exitCode, 0) << received->err;
             // Holds the step until the sender has finished serving, so the closing scrape does
             // not run ahead of it.
             EXPECT_TRUE(sender.waitForServed(1));
             EXPECT_EQ(sender.relayedPeers(), 1) << "the receiver came through the relay";
         },
         {{"moravine_transfers_created_total", 1},
          {"moravine_transfers_claimed_total", 1},
          {"moravine_transfers_live", 1},
          {http + "{route=\"create\",status=\"2xx\"}", 1},
          {http + "{route=\"claim\",status=\"2xx\"}", 1},
          {"moravine_relay_reservations_granted_total", 1},
          {"moravine_relay_circuits_opened_total", 1}}},
        {"miss",
         [&] {
             // Picks a code other than the offered one: `000000` normally, or `000001` if the
             // offered code happens to be `000000`.
             const std::string code = offered.Code == "000000" ? "000001" : "000000";
             // This 404 is the one failed claim the relay allows, so the next step gets 429. Both
             // land in the same 4xx series of the claim route; the misses and refused counters
             // tell them apart.
             EXPECT_EQ(m.coordinatorStatus("POST", "/v1/transfers/" + code + "/claim", "{}"), 404);
         },
         {{"moravine_transfer_claim_misses_total", 1}, {http + "{route=\"claim\",status=\"4xx\"}", 1}}},
        {"refused claim",
         [&] { EXPECT_EQ(m.coordinatorStatus("POST", "/v1/transfers/123456/claim", "{}"), 429); },
         {{"moravine_transfer_claims_refused_total", 1}, {http + "{route=\"claim\",status=\"4xx\"}", 1}}},
        {"unknown path",
         [&] { EXPECT_EQ(m.coordinatorStatus("GET", "/v2/nothing"), 404); },
         {{http + "{route=\"other\",status=\"4xx\"}", 1}}},
        {"health",
         [&] { EXPECT_EQ(m.coordinatorStatus("GET", "/health"), 200); },
         {{http + "{route=\"health\",status=\"2xx\"}", 1}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // A fresh baseline for each step leaves only that step's effect. In "relayed transfer" the
        // created counter goes from 1 to 2, which must equal the 1 in `moves`.
        const seriesMap before = m.scrape();
        s.run();
        const seriesMap after = m.scrape();
        for (const auto& [series, value] : before) {
            // Picks the series that change only through the steps. Byte counts, open connections
            // and process figures vary by themselves and are left out. The prefix
            // `moravine_transfer` has no final "s", so it covers both `moravine_transfers_` and
            // `moravine_transfer_claim` names.
            const bool watched =
                series.starts_with("moravine_transfer") || series.starts_with("moravine_http_") ||
                series.starts_with("moravine_registry_") || series.starts_with("moravine_relay_circuits_") ||
                series.starts_with("moravine_relay_reservations_");
            if (!watched) continue;
            const auto moved = s.moves.find(series);
            // Stops the test here because at() below would throw for a series that disappeared
            // between the scrapes.
            ASSERT_TRUE(after.contains(series)) << series;
            // A watched series that `moves` does not name must have changed by 0, so a counter
            // that moves by mistake fails the step too.
            EXPECT_EQ(after.at(series) - value, moved == s.moves.end() ? 0 : moved->second) << series;
        }
        // The loop above walks the series of `before`, so a misspelt name in `moves` would go
        // unnoticed without this check. It also requires a counter to be exposed before its first
        // event.
        for (const auto& [series, value] : s.moves) EXPECT_TRUE(before.contains(series)) << series;
    }
    // The sender does not hole-punch, so the body crossed the relay, encrypted and framed: in
    // full and a little more.
    ASSERT_TRUE(received);
    // The receiver's first output line names the route it used, which confirms the relay from the
    // other end.
    EXPECT_TRUE(received->out.starts_with("ROUTE=Relay\n")) << received->out;
    const double bytes = m.scrape().at("moravine_relay_bytes_total");
    EXPECT_GE(bytes, static_cast<double>(body.size()));
    // For the body of 262144 bytes the total must be below 327680, leaving up to a quarter for
    // encryption and framing. A body counted twice would exceed that.
    EXPECT_LT(bytes, 1.25 * static_cast<double>(body.size()));
    // The receiver has gone; its relayed connection ends once the relay hears of it.
    EXPECT_TRUE(m.waitFor("moravine_relay_circuits", 0));
}

// Points the registry at a loopback port where nothing listens. The relay must still come up, and
// the failure must appear when a request needs the store.
TEST(RelayMetrics, AnUnreachableSharedStoreCountsAsUnavailable) {
    const std::string store = "redis://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/0";
    metricsRelay m({"--registry", store});
    ASSERT_TRUE(m.relay().ready());
    const seriesMap before = m.scrape();
    EXPECT_FALSE(before.contains("moravine_transfers_live"))
        << "a shared registry's size is the store's to tell";
    const std::string create = R"({"PeerID":"x","Addresses":[],"Name":"a","Size":1,"SHA256":""})";
    EXPECT_EQ(m.coordinatorStatus("POST", "/v1/transfers", create), 503);
    const seriesMap after = m.scrape();
    const std::string unavailable = "moravine_registry_errors_total{kind=\"unavailable\"}";
    const std::string busy = "moravine_registry_errors_total{kind=\"busy\"}";
    const std::string answered = "moravine_http_requests_total{route=\"create\",status=\"5xx\"}";
    // at() on `before` throws if the series is missing, so both error kinds have to be exposed
    // before an error has happened. One refused create moves "unavailable" by 1 and leaves "busy"
    // alone.
    EXPECT_EQ(after.at(unavailable) - before.at(unavailable), 1);
    EXPECT_EQ(after.at(busy) - before.at(busy), 0);
    // The 503 is counted by status class, hence `5xx`.
    EXPECT_EQ(after.at(answered) - before.at(answered), 1);
}

// Tries two bad metrics addresses, a port already taken and a text without a port. Each must end
// the relay with exit code 1 before it announces a coordinator.
TEST(RelayMetrics, AMetricsAddressThatCannotBeListenedOnStopsTheRelay) {
    boost::asio::io_context io;
    // This constructor opens, binds and listens at once, and port 0 lets the system choose. The
    // acceptor must outlive the loop, or the port would be free again.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string inUse = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    for (const std::string& address : {inUse, std::string("no-port")}) {
        SCOPED_TRACE(address);
        scratchDir dir;
        processResult r = runProcess({moravineBinary(), "relay", "--tcp", "0", "--udp", "0", "--http",
                                      "127.0.0.1:" + std::to_string(freeLoopbackPort()), "--key",
                                      dir / "relay.key", "--metrics", address},
                                     processStartLimit, dir.path().string());
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The message starts with the flag's name, which tells it apart from a failure of the
        // relay or HTTP ports.
        EXPECT_TRUE(lastLogMessage(r.err).starts_with("--metrics: ")) << r.err;
        EXPECT_EQ(r.out.find("COORDINATOR="), std::string::npos) << "the coordinator never started";
    }
}

// The value of `query` at a Prometheus server, when it answers with exactly one sample.
std::optional<double> queryOne(const std::string& server, const std::string& query) {
    // The query goes into the URL as given, so callers must percent-encode it, for example `%7B`
    // for an opening brace.
    httpReply reply = httpRequest(server, "GET", "/api/v1/query?query=" + query);
    // Covers a server that is not listening or not ready yet; the polling caller takes nullopt as
    // "try again".
    if (reply.status != 200) return std::nullopt;
    boost::system::error_code ec;
    auto doc = boost::json::parse(reply.body, ec);
    if (ec || !doc.is_object()) return std::nullopt;
    const auto* data = doc.as_object().if_contains("data");
    if (!data || !data->is_object()) return std::nullopt;
    const auto* result = data->as_object().if_contains("result");
    // Before the first scrape the result is an empty array, and several matching series give more
    // than one entry. Neither is a single value.
    if (!result || !result->is_array() || result->as_array().size() != 1) return std::nullopt;
    const auto* value = result->as_array()[0].as_object().if_contains("value");
    // A sample is a pair of a timestamp and a value written as a string, for example `[1700000000,
    // "2"]`, which gives 2.
    if (!value || !value->is_array() || value->as_array().size() != 2 || !value->as_array()[1].is_string())
        return std::nullopt;
    return std::stod(std::string(value->as_array()[1].as_string()));
}

// Lets a real Prometheus server scrape the relay and asks that server for the values, so the
// exposition is proved by its actual consumer.
TEST(RelayMetrics, APrometheusServerScrapesTheRelay) {
    const std::string prometheus = findProgram("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is missing (Debian package prometheus; scripts/setup installs it)";
    metricsRelay m;
    ASSERT_TRUE(m.relay().ready());
    // Both transfers are created before the server starts, so even its first scrape must already
    // see 2.
    createTransfer(m.relay());
    createTransfer(m.relay());

    scratchDir dir;
    // The one-second interval replaces Prometheus's default of a minute, so a sample arrives well
    // within the deadline. The job name becomes the `job` label used in the queries below.
    writeFile(dir / "prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: moravine-relay\n"
              "    static_configs:\n"
              "      - targets: ['" +
                  m.metricsAddress() + "']\n");
    const std::string server = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    // Declared after `dir`, and so destroyed before the folder that holds its configuration and
    // data.
    childProcess running(
        {prometheus, "--config.file=" + (dir / "prometheus.yml"), "--storage.tsdb.path=" + (dir / "data"),
         "--web.listen-address=" + server, "--log.level=warn"},
        dir.path().string());

    // A scrape a second: the first one lands within a few seconds of the server's start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<double> created;
    while (std::chrono::steady_clock::now() < deadline) {
        // Decoded: `moravine_transfers_created_total{job="moravine-relay"}`.
        created = queryOne(server, "moravine_transfers_created_total%7Bjob%3D%22moravine-relay%22%7D");
        if (created) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(created) << running.errText();
    EXPECT_EQ(*created, 2);
    // Prometheus sets `up` to 1 for a target whose latest scrape succeeded.
    EXPECT_EQ(queryOne(server, "up%7Bjob%3D%22moravine-relay%22%7D"), 1.0);
}

}  // namespace
}  // namespace moravine
