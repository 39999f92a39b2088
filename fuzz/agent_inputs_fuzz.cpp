// What the agent and the terminal take from a browser page or a sender, and the identity key
// file. The first input byte picks the input:
//   0  a request through the agent's website bridge (Host and Origin checks, Fetch Metadata),
//      whose admitted requests reach a handler that reads the archive query values (archive
//      name, entry path, modification time), builds the tar header from them, and sets the
//      download headers for the "name" value, as the routes do;
//   1  the name a sender offered, as the file name a receiver stores it under;
//   2  the bytes of an identity key file.
// Request inputs: the second byte's bits 0-2 pick how many body bytes one read returns, bit 3
// whether the peer is on loopback.

#include "fuzz/memory_exchange.hpp"
#include "src/agent/download_headers.hpp"
#include "src/agent/website_bridge.hpp"
#include "src/archive/archive_entry.hpp"
#include "src/archive/tar_writer.hpp"
#include "src/cli/received_name.hpp"
#include "src/peer/identity.hpp"

#include <algorithm>
#include <cctype>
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

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

bool endsWithTar(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
    return tail == ".tar";
}

constexpr std::string_view allowedOrigin = "https://moravine.app";
constexpr std::string_view listenAddress = "127.0.0.1:8080";

// What an admitted request's route does with the values a page chose.
void admitted(http::responseWriter& w, http::request& r) {
    auto archive = archiveFileName(r.query("archive"));
    check(endsWithTar(archive) && archive.find('/') == std::string::npos);
    auto entry = normalizeArchiveEntry(r.query("path"));
    if (entry) {
        const auto& path = *entry;
        check(!path.empty() && path.size() <= maxArchiveEntryPath && path[0] != '/');
        check(path.find('\0') == std::string::npos && path != ".." && !path.starts_with("../"));
        auto blocks = tarHeaderBlocks({path, 0, archiveModifiedSeconds(r.query("modified")), 0644});
        check(blocks.has_value() && !blocks->empty() && blocks->size() % tarBlockSize == 0);
    }
    check(archiveModifiedSeconds(r.query("modified")) >= 0);
    setDownloadHeaders(w, r.query("name"), localRouteName);
    w.writeHeader(200);
}

void fuzzBridge(std::string_view input, bool loopbackPeer, size_t chunk) {
    static const auto bridge =
        websiteBridge(admitted, std::string(allowedOrigin), std::string(listenAddress));
    for (int n = 0; n < 8; ++n) {
        auto r = fuzzing::nextRequest(input);
        if (!r) break;
        std::string host = r->request.host();
        std::string origin(r->request.header("Origin"));
        auto w = fuzzing::run(bridge, *r, loopbackPeer ? "127.0.0.1:50000" : "192.0.2.1:50000", chunk);
        for (const auto& field : w.fields())
            check(field.value().find_first_of("\r\n") == std::string_view::npos);
        if (w.status() == 200 && r->request.method() != "OPTIONS") {
            // Admitted: the Host names the agent, and the Origin, if any, is the website or the
            // agent's own pages.
            check(isAgentHost(host, listenAddress));
            while (!origin.empty() && origin.back() == '/') origin.pop_back();
            check(origin.empty() || origin == allowedOrigin || origin == "http://" + host);
            auto disposition = w.fields()[boost::beast::http::field::content_disposition];
            check(disposition.starts_with("attachment; filename=\"") && disposition.ends_with("\""));
            check(!hasControl(disposition));
        }
    }
}

void fuzzReceivedName(std::string_view offered) {
    auto name = receivedFileName(offered);
    check(!name.empty() && name.find('/') == std::string::npos && name[0] != '.' && !hasControl(name));
    check(name != "." && name != "..");
    auto numbered = numberedName(name, 7);
    check(numbered.find('/') == std::string::npos && numbered[0] != '.');
    auto disposition = contentDisposition(offered);
    check(!hasControl(disposition) && disposition.ends_with("\""));
}

void fuzzKeyFile(std::string_view content) {
    static const fs::path file =
        fs::temp_directory_path() / ("moravine-key-fuzz-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    auto key = loadIdentity(file);
    if (key) {
        // A key that loads loads again as the same peer, and the file is left as it was.
        auto again = loadIdentity(file);
        check(again.has_value() && again->peerId() == key->peerId());
        check(fs::file_size(file) == content.size());
    }
    fs::remove(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static constexpr size_t chunks[] = {1, 2, 3, 7, 64, 1000, 65536, SIZE_MAX};
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 3) {
        case 0:
            fuzzBridge(input, data[1] & 8, chunks[data[1] & 7]);
            break;
        case 1:
            fuzzReceivedName(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
            break;
        case 2:
            fuzzKeyFile(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
            break;
    }
    return 0;
}
