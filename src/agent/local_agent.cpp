#include "src/agent/local_agent.hpp"

#include "p2p/blocking/host.hpp"
#include "src/agent/api_replies.hpp"
#include "src/agent/archive_routes.hpp"
#include "src/agent/download_routes.hpp"
#include "src/agent/peer_serving.hpp"
#include "src/agent/transfer_cache.hpp"
#include "src/agent/upload_routes.hpp"
#include "src/agent/website_bridge.hpp"
#include "src/coordinator/client.hpp"
#include "src/http/json_io.hpp"
#include "src/http/path_escape.hpp"
#include "src/http/router.hpp"
#include "src/peer/peer_host.hpp"
#include "src/peer/relay_keeper.hpp"
#include "src/peer/routes.hpp"
#include "src/protocol/messages.hpp"

#include <unistd.h>
#include <set>

namespace moravine {

namespace {

// "GET /api/stats".
struct agentStats {
    int64_t chunks = 0;
    int64_t bytes = 0;
    int64_t sessions = 0;
    std::string peerId;
};

void toJSON(json::writer& w, const agentStats& s) {
    w.beginObject();
    w.member("chunks", s.chunks);
    w.member("bytes", s.bytes);
    w.member("sessions", s.sessions);
    w.member("chunkSize", agentChunkSize);
    w.member("engine", agentEngine);
    w.member("agentApiVersion", int64_t{agentApiVersion});
    w.member("peerId", s.peerId);
    w.endObject();
}

struct authReply {};

void toJSON(json::writer& w, const authReply&) {
    w.beginObject();
    w.member("required", false);
    w.member("ok", true);
    w.endObject();
}

// How long close waits for an archive's entry in progress before it leaves the archive be.
constexpr std::chrono::seconds archiveCloseWait{2};

// Routes that claim a code, take an upload or change state serve only the website. The
// bridge in front has refused every Origin but the admitted ones, so a request that still
// carries one comes from the website; one without is a local tool or a page's image, link or
// frame, which browsers send without an Origin: refused. (A local tool names the agent's own
// origin, "http://" + its address, to use these routes.)
http::handler websiteOnly(http::handler next) {
    return [next = std::move(next)](http::responseWriter& w, http::request& r) {
        if (r.header("Origin").empty()) {
            http::writeJSONError(w, 403, std::string(originNotAllowed));
            return;
        }
        next(w, r);
    };
}

void fallback(http::responseWriter& w, http::request&) {
    w.header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    w.write("Moravine background connection agent\n");
}

}  // namespace

localAgent::~localAgent() {
    close();
}

std::shared_ptr<localUpload> localAgent::findUpload(const std::string& code) {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(code);
    return it == uploads_.end() ? nullptr : it->second;
}

void localAgent::addUpload(const std::string& code, std::shared_ptr<localUpload> upload) {
    std::lock_guard lock(mu_);
    uploads_[code] = std::move(upload);
}

size_t localAgent::uploadCount() {
    std::lock_guard lock(mu_);
    return uploads_.size();
}

std::shared_ptr<localArchive> localAgent::findArchive(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = archives_.find(id);
    return it == archives_.end() ? nullptr : it->second;
}

void localAgent::addArchive(const std::shared_ptr<localArchive>& archive) {
    const std::string code = archive->upload->record().Code;
    std::lock_guard lock(mu_);
    archives_[archive->id] = archive;
    uploads_[code] = archive->upload;
}

void localAgent::removeArchive(const std::string& id) {
    std::lock_guard lock(mu_);
    archives_.erase(id);
}

result<transfer> localAgent::claim(const contextPtr& ctx, const std::string& code) {
    {
        std::lock_guard lock(mu_);
        if (auto it = receives_.find(code); it != receives_.end()) return it->second;
    }
    // The coordinator hands a code out once, so the record is what lets the session lookup
    // and every later download of the code work. The lock is not held across the request:
    // two first requests may both ask, and the coordinator lets one of them win.
    transfer record;
    const std::map<std::string, std::string> noFields;
    if (auto err = postJSON(ctx, coordinator + "/v1/transfers/" + http::pathSegmentEscape(code) + "/claim",
                            noFields, record))
        return err;
    std::lock_guard lock(mu_);
    receives_[code] = record;
    return record;
}

bool localAgent::claimed(const std::string& code) {
    std::lock_guard lock(mu_);
    return receives_.contains(code);
}

void localAgent::handleStats(http::responseWriter& w, http::request&) {
    agentStats stats;
    stats.chunks = static_cast<int64_t>(uploadCount());
    stats.sessions = stats.chunks;
    stats.peerId = host->id().toString();
    http::writeJSON(w, 200, stats);
}

http::handler localAgent::handler() {
    http::router routes;
    routes.handle("GET /api/auth",
                  [](http::responseWriter& w, http::request&) { http::writeJSON(w, 200, authReply{}); });
    routes.handle("GET /api/stats", [this](http::responseWriter& w, http::request& r) { handleStats(w, r); });
    routes.handle("POST /api/archive", websiteOnly([this](http::responseWriter& w, http::request& r) {
                      r.limitBodyTime(smallBodyTime);
                      handleArchiveBegin(*this, w, r);
                  }));
    routes.handle(
        "PUT /api/archive/{id}/entry",
        websiteOnly([this](http::responseWriter& w, http::request& r) { handleArchiveEntry(*this, w, r); }));
    routes.handle(
        "POST /api/archive/{id}/finish",
        websiteOnly([this](http::responseWriter& w, http::request& r) { handleArchiveFinish(*this, w, r); }));
    routes.handle("POST /api/upload", websiteOnly([this](http::responseWriter& w, http::request& r) {
                      auto created = beginUpload(*this, r);
                      if (!created) {
                          http::writeJSONError(w, 400, created.err().text());
                          return;
                      }
                      http::writeJSON(w, 201, codeReply{created->Code});
                  }));
    routes.handle("PUT /api/upload/{code}", websiteOnly([this](http::responseWriter& w, http::request& r) {
                      handleUploadPart(*this, w, r);
                  }));
    routes.handle("POST /api/upload/{code}/finish",
                  websiteOnly([this](http::responseWriter& w, http::request& r) {
                      r.limitBodyTime(smallBodyTime);
                      handleUploadFinish(*this, w, r);
                  }));
    routes.handle("GET /api/session/{code}", websiteOnly([this](http::responseWriter& w, http::request& r) {
                      handleSession(*this, w, r);
                  }));
    routes.handle("GET /api/download/{code}",
                  [this](http::responseWriter& w, http::request& r) { handleDownload(*this, w, r); });
    routes.handle("/", fallback);
    return routes.toHandler();
}

result<transfer> localAgent::finalizeUpload(const contextPtr& ctx, const std::shared_ptr<localUpload>& upload,
                                            int64_t n) {
    const transfer known = upload->record();
    return upload->finalize(n, [&](const std::string& digest) -> result<transfer> {
        transferFinalize body;
        body.Capability = known.Capability;
        body.SHA256 = digest;
        body.Size = n;
        transfer finalized;
        if (auto err =
                postJSON(ctx, coordinator + "/v1/transfers/" + known.Code + "/finalize", body, finalized))
            return err;
        return finalized;
    });
}

void localAgent::close() {
    std::vector<std::shared_ptr<pipeReader>> readers;
    std::vector<std::filesystem::path> cacheFiles;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        static const error stopped("agent stopped");
        for (auto& [id, archive] : archives_) archive->stop(stopped, archiveCloseWait);
        for (auto& [code, upload] : uploads_) {
            if (upload->live) {
                upload->fail(stopped);
                if (auto reader = upload->liveReaderEnd()) readers.push_back(reader);
                continue;
            }
            // Writers and readers still holding the file keep their descriptor until they
            // finish; closing it under them could hand its number to an unrelated file.
            upload->releaseCacheFile();
            if (!upload->path.empty()) cacheFiles.push_back(upload->path);
        }
    }
    // Outside the lock: no request waits on the disk or on a pipe for the agent's mutex.
    for (auto& reader : readers) reader->close(error("agent stopped"));
    for (const auto& path : cacheFiles) ::unlink(path.c_str());
    if (keeper_) keeper_->stop();
    if (host) host->close();
}

result<std::shared_ptr<localAgent>> newLocalAgent(const contextPtr& ctx, const std::string& relayAddr,
                                                  const std::string& coordinatorURL,
                                                  const std::filesystem::path& dataDir,
                                                  const std::filesystem::path& keyPath) {
    auto built = newPeerHost(keyPath);
    if (!built) return built.err();
    std::shared_ptr<p2p::host> host = std::move(*built);
    auto fail = [&host](error err) {
        host->close();
        return err;
    };
    auto relay = connectRelay(ctx, *host, relayAddr, true);
    if (!relay) return fail(relay.err());
    for (std::string_view folder : cacheFolderNames) {
        if (auto err = createPrivateDirs(dataDir / folder)) return fail(err);
    }
    if (auto err = cleanupExpiredTransferCache(dataDir, agentCacheMaxAge)) return fail(err);

    auto agent = std::shared_ptr<localAgent>(new localAgent());
    agent->host = host;
    agent->relayAddr = relayAddr;
    agent->coordinator = coordinatorBase(coordinatorURL);
    agent->dataDir = dataDir;
    // The relay grants a slot for an hour and drops it with the connection; an agent runs
    // all day, so the reservation is renewed, and remade after the connection dropped.
    agent->keeper_ = relayKeeper::start(host, *relay);
    std::weak_ptr<localAgent> weak = agent;
    host->setStreamHandler(std::string(wire::protocolId), [weak](p2p::blockingStream stream) {
        auto self = weak.lock();
        if (!self) return;
        servePeerStream([&self](const std::string& code) { return self->findUpload(code); },
                        peerStream(std::move(stream)));
    });
    return agent;
}

}  // namespace moravine
