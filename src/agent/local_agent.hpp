#pragma once
// The agent's central object, one per process: its peer host with a relay reservation and
// the registry of its sessions: the uploads it offers, the archives being built and the
// transfers it claimed for downloading. Every HTTP request and every incoming peer stream
// runs on a thread of its own and shares it; the routes (upload_routes, archive_routes,
// download_routes) and the stream handler (peer_serving) work on the sessions they look up.
//
// Locking: the registry's lock guards the maps and nothing else; it is taken for a lookup or
// an insert and released before any disk, network or pipe work and before a session's lock.
// Lock order in the whole agent: the registry's, then an archive's, then an upload's.
// close() is the one holder of the registry's lock across a sweep of the sessions.

#include "src/agent/body_copy_buffers.hpp"
#include "src/agent/local_archive.hpp"
#include "src/agent/local_upload.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/http/handler.hpp"
#include "src/http/json_io.hpp"
#include "src/http/request.hpp"
#include "src/peer/peer_stream.hpp"
#include "src/sync/context.hpp"
#include "src/util/error.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace p2p {
class host;
}

namespace moravine {

class relayKeeper;

// What "GET /api/stats" reports besides the counts.
inline constexpr int64_t agentChunkSize = 1048576;
inline constexpr std::string_view agentEngine = "Moravine native";
inline constexpr int agentApiVersion = 14;
// Cache files older than this are swept away when an agent starts.
inline constexpr std::chrono::minutes agentCacheMaxAge{30};
// How long a peer stream may stay silent before it is dropped.
inline constexpr std::chrono::hours agentStreamDeadline{24};
// Large copy buffers shared by the part and entry bodies: the website sends 4 parts at once,
// so 8 serve two pages at full speed; more bodies copy through small buffers of their own.
inline constexpr size_t agentCopyBuffers = 8;

class localAgent {
public:
    ~localAgent();

    std::shared_ptr<p2p::host> host;
    std::string relayAddr;    // as given; builds the advertised addresses of new transfers
    std::string coordinator;  // base URL, trailing slashes removed
    std::filesystem::path dataDir;

    // The time a small JSON body (begin, finish) may take to arrive in all; a setting so
    // that tests can shorten it.
    std::chrono::steady_clock::duration smallBodyTime = http::maxJSONBodyTime;
    // The large buffers that part and entry bodies are copied through.
    copyBufferPool bodyBuffers{copyBufferSize, agentCopyBuffers};

    // The route table of the agent API (without the website bridge in front).
    http::handler handler();

    // Ends every upload in progress, deletes the cache files and closes the peer host.
    // Later calls do nothing.
    void close();

    // The upload under `code`, or null.
    std::shared_ptr<localUpload> findUpload(const std::string& code);
    // Keeps `upload` under `code` while the agent runs.
    void addUpload(const std::string& code, std::shared_ptr<localUpload> upload);
    // How many uploads the agent keeps.
    size_t uploadCount();

    // The archive under `id`, or null.
    std::shared_ptr<localArchive> findArchive(const std::string& id);
    // Keeps `archive` under its id, and its session under its code.
    void addArchive(const std::shared_ptr<localArchive>& archive);
    // A finished archive leaves; its session stays.
    void removeArchive(const std::string& id);

    // The record claimed for downloading `code`: the one kept, else claimed at the
    // coordinator (once; kept while the agent runs). Errors: the coordinator client's.
    result<transfer> claim(const contextPtr& ctx, const std::string& code);
    // Whether this agent has claimed `code` already.
    bool claimed(const std::string& code);

    // Hashes what the upload holds (the first n wire bytes) and registers the digest at the
    // coordinator. A finalized upload returns its record again without contacting anyone.
    // Errors: "upload has missing byte ranges", the file's, "upload file is shorter than
    // reported", the coordinator client's. A failure leaves the upload as it was.
    result<transfer> finalizeUpload(const contextPtr& ctx, const std::shared_ptr<localUpload>& upload,
                                    int64_t n);

private:
    friend result<std::shared_ptr<localAgent>> newLocalAgent(const contextPtr&, const std::string&,
                                                             const std::string&, const std::filesystem::path&,
                                                             const std::filesystem::path&);
    void handleStats(http::responseWriter& w, http::request& r);

    std::mutex mu_;                                                  // guards the maps and closed_
    std::map<std::string, std::shared_ptr<localUpload>> uploads_;    // never removed while running
    std::map<std::string, transfer> receives_;                       // claimed for downloading
    std::map<std::string, std::shared_ptr<localArchive>> archives_;  // being built; removed when finished
    std::unique_ptr<relayKeeper> keeper_;
    bool closed_ = false;
};

// Builds the agent: the peer host from the key file, the relay connection and reservation
// (kept alive from then on), the cache folders and the expiry sweep, then the transfer stream
// handler. Every failure after the host exists closes it. Errors: the host's, "relay address:
// ...", "connect relay: ...", "reserve relay: ...", the folders' and the sweep's.
result<std::shared_ptr<localAgent>> newLocalAgent(const contextPtr& ctx, const std::string& relayAddr,
                                                  const std::string& coordinatorURL,
                                                  const std::filesystem::path& dataDir,
                                                  const std::filesystem::path& keyPath);

}  // namespace moravine
