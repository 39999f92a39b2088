#pragma once
// An agent built in the test process (so a test can call close() on it), serving its API on
// a real loopback socket beside a real relay and coordinator.

#include "src/agent/local_agent.hpp"
#include "src/agent/website_bridge.hpp"
#include "src/http/server.hpp"
#include "tests/agent/agent_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace moravine::testing {

class inProcessAgent {
public:
    explicit inProcessAgent(http::serverOptions options = {}) {
        if (!relay.ready()) return;
        auto built = newLocalAgent(context::background(), relay.address(), relay.coordinator(), dataDir(),
                                   dataDir() / "device.key");
        if (!built) {
            ADD_FAILURE() << built.err().text();
            return;
        }
        agent = *built;
        server = std::make_unique<http::server>(websiteBridge(agent->handler(), "", ""), options);
        EXPECT_FALSE(server->listen("127.0.0.1:0"));
        server->start();
        address = server->address();
    }
    ~inProcessAgent() {
        if (server) server->shutdown();
    }

    bool ready() const { return agent && server; }
    std::filesystem::path dataDir() const { return dir.path() / "data"; }

    // One request as the website makes it (see agentProcess::call).
    httpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                   const headerList& headers = {}, std::chrono::milliseconds limit = transferLimit) {
        return httpRequest(address, method, target, body, withWebsiteOrigin(address, headers), limit);
    }

    // POST `json` to `route`; the member `key` of the 201 reply.
    std::string begin(const std::string& route, const std::string& json, const std::string& key) {
        httpReply r = call("POST", route, json);
        EXPECT_EQ(r.status, 201) << r.body;
        if (r.status != 201) return "";
        return std::string(boost::json::parse(r.body).at(key).as_string());
    }

    relayProcess relay;
    scratchDir dir;
    std::shared_ptr<localAgent> agent;
    std::unique_ptr<http::server> server;
    std::string address;
};

}  // namespace moravine::testing
