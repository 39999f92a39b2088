#pragma once
// The agent's central object, one per process: its peer host with a relay reservation, the
// upload sessions it offers, and the transfers it claimed for downloading. Every HTTP request
// and every incoming peer stream runs on a thread of its own and shares it.
//
// Locking: `mu` guards the maps and nothing else; it is taken for a lookup or an insert and
// released before any disk, network or pipe work and before an upload's lock. Lock order in
// the whole agent: the agent's mu, then an archive's, then an upload's. close() is the one
// holder of mu across a sweep of the uploads.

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

    std::mutex mu;
    std::map<std::string, std::shared_ptr<localUpload>> uploads;    // never removed while running
    std::map<std::string, transfer> receives;                       // claimed for downloading
    std::map<std::string, std::shared_ptr<localArchive>> archives;  // being built; removed when finished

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

    // Hashes what the upload holds (the first n wire bytes) and registers the digest at the
    // coordinator. A finalized upload returns its record again without contacting anyone.
    // Errors: "upload has missing byte ranges", the file's, "upload file is shorter than
    // reported", the coordinator client's. A failure leaves the upload as it was.
    result<transfer> finalizeUpload(const contextPtr& ctx, const std::shared_ptr<localUpload>& upload,
                                    int64_t n);

    // Registers a new upload at the coordinator from the begin request's JSON body and keeps
    // its session under the code. Errors: "invalid upload metadata", the coordinator's, the
    // cache file's.
    result<transfer> beginUpload(http::request& r);

    // Registers a selection archive at the coordinator (wire size unknown, encoding "gzip"
    // when compressing) and keeps it under a fresh id, its session under the code, so
    // receivers may connect at once. Errors: "invalid selected size", the coordinator's, the
    // cache file's, the compressor's.
    result<std::shared_ptr<localArchive>> beginArchive(const contextPtr& ctx, const std::string& name,
                                                       int64_t selectedSize, bool compress, bool live);
    // Writes one file (the request's body, of its declared length) as the archive's next
    // entry, holding the archive's lock throughout. Refusals leave the archive as it was;
    // a writer or body failure fails it for good. Gives the bytes taken from the body.
    result<int64_t> addArchiveEntry(const std::shared_ptr<localArchive>& archive, http::request& r);
    // Ends the tar and gzip streams and finalizes the transfer with the bytes produced; a
    // finished archive leaves `archives`. Errors: "archive is already finished", the
    // archive's failure, "archive has no files", the writers', the finalization's.
    result<archiveFinished> finishArchive(const contextPtr& ctx,
                                          const std::shared_ptr<localArchive>& archive);
    // The archive under `id`, or null.
    std::shared_ptr<localArchive> findArchive(const std::string& id);

    // One incoming transfer stream: finds the upload, checks the capability and sends the
    // bytes as they arrive. Everything it has to say goes on the stream or into the log.
    void handlePeerStream(peerStream stream);

    // The record claimed for downloading `code`: the one in `receives`, else claimed at the
    // coordinator (once; kept while the agent runs). Errors: the coordinator client's.
    result<transfer> claim(const contextPtr& ctx, const std::string& code);

    // A transfer stream to the sender of `record`: direct addresses first, then every address,
    // then a bounded wait for hole punching; relayed connections are dropped once a direct one
    // exists. Errors: the peer ID's, "connect sender (direct: ...; relay: ...)", the stream's.
    result<peerStream> openPeerStream(const contextPtr& ctx, const transfer& record);

    // A download of a transfer this agent offers itself, answered from its own upload.
    void serveLocalDownload(http::responseWriter& w, http::request& r, const transfer& record);

private:
    friend result<std::shared_ptr<localAgent>> newLocalAgent(const contextPtr&, const std::string&,
                                                             const std::string&, const std::filesystem::path&,
                                                             const std::filesystem::path&);
    void handleUploadPart(http::responseWriter& w, http::request& r);
    void handleUploadFinish(http::responseWriter& w, http::request& r);
    void handleStats(http::responseWriter& w, http::request& r);
    void handleArchiveBegin(http::responseWriter& w, http::request& r);
    void handleArchiveEntry(http::responseWriter& w, http::request& r);
    void handleArchiveFinish(http::responseWriter& w, http::request& r);
    void handleSession(http::responseWriter& w, http::request& r);
    void handleDownload(http::responseWriter& w, http::request& r);
    void serveRemoteDownload(http::responseWriter& w, http::request& r, const transfer& record);

    void serveLive(peerStream& stream, const std::shared_ptr<localUpload>& upload, const transfer& snapshot);
    void serveFile(peerStream& stream, const std::shared_ptr<localUpload>& upload, const transfer& snapshot,
                   bool streaming);

    std::unique_ptr<relayKeeper> keeper_;
    bool closed_ = false;  // guarded by mu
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
