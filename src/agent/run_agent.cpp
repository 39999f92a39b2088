#include "src/agent/run_agent.hpp"

#include "src/agent/local_agent.hpp"
#include "src/agent/website_bridge.hpp"
#include "src/http/server.hpp"
#include "src/util/console.hpp"
#include "src/util/debug_flag.hpp"
#include "src/util/flags.hpp"
#include "src/util/open_file_limit.hpp"

#include "p2p/blocking/host.hpp"

#include <filesystem>

namespace moravine {

namespace {

// --site must name a secure origin, or a page on this machine while developing.
bool acceptableSite(std::string_view site) {
    return site.empty() || site.starts_with("https://") || site.starts_with("http://localhost") ||
           site.starts_with("http://127.0.0.1");
}

}  // namespace

error runAgent(const std::vector<std::string>& args) {
    flagSet flags("agent");
    debugFlag debug(flags);
    std::string listen;
    std::string relay;
    std::string coordinator;
    std::string data;
    std::string web;
    std::string site;
    flags.stringVar(&listen, "listen", "127.0.0.1:8941", "local website address");
    flags.stringVar(&relay, "relay", "", "Moravine relay multiaddress");
    flags.stringVar(&coordinator, "coordinator", "http://127.0.0.1:8088", "coordinator URL");
    flags.stringVar(&data, "data", (std::filesystem::path(".moravine") / "agent").string(),
                    "persistent data directory");
    flags.stringVar(&web, "web", "", "deprecated (the app no longer serves a website)");
    flags.stringVar(&site, "site", "", "hosted Moravine website origin allowed to use this agent");
    if (auto err = flags.parse(args)) return err;
    debug.apply();
    if (relay.empty()) return error("--relay is required");
    if (!acceptableSite(site)) return error("--site must be HTTPS (or localhost for development)");

    // Every connection, peer stream and cache file in use takes a descriptor.
    raiseOpenFileLimit();
    const std::filesystem::path keyPath = std::filesystem::path(data) / "device.key";
    auto built = newLocalAgent(context::background(), relay, coordinator, data, keyPath);
    if (!built) return built.err();
    std::shared_ptr<localAgent> agent = std::move(*built);

    http::serverOptions options;
    options.readHeaderTimeout = agentReadHeaderTimeout;
    http::server server(websiteBridge(agent->handler(), site, listen), options);
    // Bound before the lines go out, so whoever reads them can connect at once; the lines are
    // printed whether or not binding worked, and the failure follows them.
    error err = server.listen(listen);
    writeOut("MORAVINE_APP=http://" + listen + "\nPEER=" + agent->host->id().toString() + "\n");
    if (!err) err = server.serve();
    server.shutdown();
    agent->close();
    return err;
}

}  // namespace moravine
