// Requests through the coordinator's real route handlers (create, claim, finalize, health and
// the website beside them), over a memory registry with a fixed clock and fixed codes, so one
// input can create a record, claim it and finalize it. Requests are parsed from the input and
// handed to the handler in memory (memory_exchange.hpp); the peer's address is a trusted proxy
// or a client, so "X-Forwarded-For" is believed or ignored as in production.
// First input byte: bits 0-1 the peer's address, bits 2-4 how many body bytes one read returns.
//
// Every response must carry a status, header values without line breaks, and, from the API
// routes, a JSON body; nothing whose name begins with "." is served.

#include "fuzz/memory_exchange.hpp"
#include "src/coordinator/memory_registry.hpp"
#include "src/coordinator/service.hpp"
#include "src/http/static_site.hpp"

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

using namespace moravine;
namespace fs = std::filesystem;

void check(bool condition) {
    if (!condition) std::abort();
}

// A small website in a scratch folder, loaded once: an index, a folder with its own index, a
// script and a hidden file that must never be served.
std::shared_ptr<const http::staticSite> site() {
    static const auto loaded = [] {
        auto root = fs::temp_directory_path() / ("moravine-coordinator-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(root / "docs");
        std::ofstream(root / "index.html") << "<!doctype html><title>site</title>";
        std::ofstream(root / "docs" / "index.html") << "<p>docs</p>";
        std::ofstream(root / "app.js") << "console.log(1)";
        std::ofstream(root / ".env") << "SECRET=1";
        auto s = http::staticSite::load(root);
        fs::remove_all(root);
        check(s.has_value());
        return *s;
    }();
    return loaded;
}

constexpr std::string_view peers[] = {"127.0.0.1:40000", "203.0.113.9:1234", "[2001:db8::1]:443",
                                      "[::ffff:198.51.100.7]:80"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr size_t chunks[] = {1, 2, 3, 7, 64, 1000, 65536, SIZE_MAX};
    std::string_view peer = peers[data[0] & 3];
    size_t chunk = chunks[(data[0] >> 2) & 7];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    int drawn = 0;
    memoryRegistry transfers(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); },
        [&drawn] { return std::to_string(123456 + drawn++ % 3); });
    coordinatorOptions options;
    options.trustedProxy = boost::asio::ip::make_address("127.0.0.1");
    options.site = http::staticSite::toHandler(site());
    auto handler = coordinatorHandler(transfers, std::move(options));

    for (int n = 0; n < 16; ++n) {
        auto r = fuzzing::nextRequest(input);
        if (!r) break;
        bool api = r->request.path().starts_with("/v1/") || r->request.path() == "/health";
        bool routed = r->request.method() == "POST" || r->request.path() == "/health";
        auto w = fuzzing::run(handler, *r, peer, chunk);
        for (const auto& field : w.fields()) {
            auto value = field.value();
            check(value.find_first_of("\r\n") == std::string_view::npos);
        }
        // The routes answer JSON, successes and refusals alike (the router's own 404 and 405
        // are plain text).
        bool json = w.fields()[boost::beast::http::field::content_type].starts_with("application/json");
        if (api && routed && w.status() != 404 && w.status() != 405) check(json);
        if (json && r->request.method() != "HEAD") {
            boost::system::error_code ec;
            (void)boost::json::parse(w.body(), ec);
            check(!ec);
        }
        // Nothing under a name beginning with "." is ever served.
        if (r->request.path().find("/.") != std::string::npos) check(w.status() != 200 || api);
    }
    return 0;
}
