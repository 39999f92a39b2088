#pragma once
// The agent as the website sees it: `moravine agent` started beside a real relay, and the
// calls the website makes to it over HTTP.

#include "src/coordinator/memory_registry.hpp"
#include "src/coordinator/service.hpp"
#include "src/http/request.hpp"
#include "src/http/server.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moravine::testing {

using headerList = std::vector<std::pair<std::string, std::string>>;

// `headers` with "Origin: http://" + `address` (the agent's own origin, which it admits as its
// website) unless they name an Origin; an Origin given empty is left out.
inline headerList withWebsiteOrigin(const std::string& address, const headerList& headers) {
    headerList out;
    bool named = false;
    for (const auto& [name, value] : headers) {
        if (boost::iequals(name, "Origin")) {
            named = true;
            if (value.empty()) continue;
        }
        out.emplace_back(name, value);
    }
    if (!named) out.emplace_back("Origin", "http://" + address);
    return out;
}

// `moravine agent` with its own data folder, serving a free 127.0.0.1 port.
class agentProcess {
public:
    // `launcher`: words put before the command (such as a prlimit that lowers its limits).
    agentProcess(const relayProcess& relay, std::vector<std::string> extra = {},
                 const std::string& coordinator = "", std::vector<std::string> launcher = {}) {
        listen_ = "127.0.0.1:" + std::to_string(freeLoopbackPort());
        std::vector<std::string> argv = std::move(launcher);
        std::vector<std::string> command{
            moravineBinary(), "agent",
            "--relay",        relay.address(),
            "--coordinator",  coordinator.empty() ? relay.coordinator() : coordinator,
            "--listen",       listen_,
            "--data",         (dir_.path() / "data").string()};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<childProcess>(argv, dir_.path().string());
        app_ = process_->waitForLinePrefix("MORAVINE_APP=", processStartLimit).value_or("");
        peer_ = process_->waitForLinePrefix("PEER=", processStartLimit).value_or("");
        EXPECT_EQ(app_, "http://" + listen_) << process_->errText();
        EXPECT_FALSE(peer_.empty()) << process_->errText();
    }

    bool ready() const { return !peer_.empty(); }
    const std::string& listen() const { return listen_; }
    const std::string& peer() const { return peer_; }
    std::filesystem::path dataDir() const { return dir_.path() / "data"; }
    childProcess& process() { return *process_; }

    // One request as the website makes it (Host is the listen address, Origin the agent's own
    // unless `headers` name one; an empty Origin sends none, as a page's image or link would).
    httpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                   const headerList& headers = {}, std::chrono::milliseconds limit = transferLimit) {
        return httpRequest(listen_, method, target, body, withWebsiteOrigin(listen_, headers), limit);
    }

    // "POST /api/upload" with the JSON body; the code, or "" with a failure recorded.
    std::string begin(const std::string& json) {
        httpReply r = call("POST", "/api/upload", json, {{"Content-Type", "application/json"}});
        if (r.status != 201) {
            ADD_FAILURE() << "begin: " << r.status << " " << r.body << r.err.text();
            return "";
        }
        return std::string(boost::json::parse(r.body).at("code").as_string());
    }

    httpReply part(const std::string& code, int64_t offset, std::string_view bytes) {
        return call("PUT", "/api/upload/" + code + "?offset=" + std::to_string(offset), bytes);
    }

    httpReply finish(const std::string& code, int64_t wireSize) {
        return call("POST", "/api/upload/" + code + "/finish",
                    "{\"wireSize\":" + std::to_string(wireSize) + "}");
    }

    // Waits until the agent's log holds `text` `times` times; what the log holds then.
    std::string waitForLog(const std::string& text, int times = 1,
                           std::chrono::milliseconds limit = transferLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string err = process_->errText();
            if (countOf(err, text) >= times || std::chrono::steady_clock::now() >= deadline) return err;
            // The log arrives on a pipe drained in the background; look again shortly.
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    scratchDir dir_;
    std::string listen_;
    std::unique_ptr<childProcess> process_;
    std::string app_;
    std::string peer_;
};

// A coordinator in the test process that counts the claims and finalizations it is asked for,
// and keeps the records it handed out to claimers (capability included), so a test can act
// as the one receiver that holds a code, and the records it finalized.
class countingCoordinator {
public:
    // Agent tests begin hundreds of transfers a minute from one address; the create budgets
    // that guard a public coordinator are not what they test.
    static coordinatorOptions roomyBudgets() {
        coordinatorOptions options;
        options.limits.creates = perMinute(1'000'000);
        options.limits.createKiB = recordShare(1'000'000);
        return options;
    }

    countingCoordinator()
        : inner_(coordinatorHandler(transfers_, roomyBudgets())),
          server_([this](http::responseWriter& w, http::request& r) {
              const bool finalize = r.path().ends_with("/finalize");
              if (finalize) ++finalizes;
              if (finalize && finalizeDelayMs > 0)
                  std::this_thread::sleep_for(std::chrono::milliseconds(finalizeDelayMs));
              if (!finalize && !r.path().ends_with("/claim")) {
                  inner_(w, r);
                  return;
              }
              if (!finalize) ++claims;
              recordingWriter recorder(w);
              inner_(recorder, r);
              transfer record;
              if (recorder.status == 200 && !json::decodeWhole(recorder.body, record)) {
                  std::lock_guard lock(mutex_);
                  (finalize ? finalized_ : claimed_)[record.Code] = record;
              }
          }) {
        EXPECT_FALSE(server_.listen("127.0.0.1:0"));
        server_.start();
    }
    std::string url() const { return "http://" + server_.address(); }
    std::atomic<int> finalizes{0};
    std::atomic<int> claims{0};
    // Each finalization is answered this many milliseconds late (a coordinator far away).
    std::atomic<int> finalizeDelayMs{0};

    // The record the coordinator gave the claimer of `code`; empty when nobody claimed it.
    transfer claimed(const std::string& code) {
        std::lock_guard lock(mutex_);
        auto it = claimed_.find(code);
        return it == claimed_.end() ? transfer{} : it->second;
    }

    // The record the coordinator answered the last successful finalization of `code` with
    // (the size and digest it registered); empty when none succeeded.
    transfer finalized(const std::string& code) {
        std::lock_guard lock(mutex_);
        auto it = finalized_.find(code);
        return it == finalized_.end() ? transfer{} : it->second;
    }

private:
    // Passes a reply on and keeps a copy of its status and body.
    class recordingWriter final : public http::responseWriter {
    public:
        explicit recordingWriter(http::responseWriter& inner) : inner_(inner) {}
        boost::beast::http::fields& header() override { return inner_.header(); }
        void writeHeader(int s) override {
            if (status == 0) status = s;
            inner_.writeHeader(s);
        }
        ioResult write(std::span<const uint8_t> bytes) override {
            if (status == 0) status = 200;
            body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return inner_.write(bytes);
        }
        error flush() override { return inner_.flush(); }
        bool wroteHeader() const override { return inner_.wroteHeader(); }
        int status = 0;
        std::string body;

    private:
        http::responseWriter& inner_;
    };

    memoryRegistry transfers_;
    http::handler inner_;
    http::server server_;
    std::mutex mutex_;
    std::map<std::string, transfer> claimed_;
    std::map<std::string, transfer> finalized_;
};

// The "error" member of a JSON error reply.
inline std::string errorText(const httpReply& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("error")) return "(not a JSON error: " + r.body + ")";
    return std::string(v.at("error").as_string());
}

}  // namespace moravine::testing
