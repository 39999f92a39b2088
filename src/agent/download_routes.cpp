// "GET /api/session/{code}" and "GET /api/download/{code}": the receiving website asks what
// a code offers, then downloads it through the agent. Both work from the one claimed record.

#include "src/agent/download_routes.hpp"

#include "src/agent/local_agent.hpp"
#include "src/agent/local_download.hpp"
#include "src/agent/remote_download.hpp"
#include "src/agent/website_bridge.hpp"

#include "p2p/blocking/host.hpp"
#include "src/http/json_io.hpp"

namespace moravine {

namespace {

// What the session lookup tells the receiving website about a code.
struct sessionReply {
    const transfer& record;
};

void toJSON(json::writer& w, const sessionReply& s) {
    w.beginObject();
    w.member("code", s.record.Code);
    w.member("name", s.record.Name);
    w.member("size", s.record.OriginalSize);
    w.member("wireSize", s.record.Size);
    w.member("encoding", s.record.Encoding);
    // The sender answers a receiver while it still takes the bytes in, so a claimed code is
    // always ready to download.
    w.member("ready", true);
    w.member("uploading", true);
    w.member("storage", "native-peer");
    w.endObject();
}

}  // namespace

void handleSession(localAgent& agent, http::responseWriter& w, http::request& r) {
    auto record = agent.claim(r.ctx(), std::string(r.pathValue("code")));
    if (!record) {
        http::writeJSONError(w, 404, record.err().text());
        return;
    }
    http::writeJSON(w, 200, sessionReply{*record});
}

void handleDownload(localAgent& agent, http::responseWriter& w, http::request& r) {
    const std::string code(r.pathValue("code"));
    // Without an Origin the request is a link the user followed (the website's own download
    // link, opened after its session lookup claimed the code), or an image or a frame of some
    // page: it may fetch a code this agent claimed already, never claim one.
    if (r.header("Origin").empty()) {
        if (!agent.claimed(code)) {
            http::writeJSONError(w, 403, std::string(originNotAllowed));
            return;
        }
    }
    auto record = agent.claim(r.ctx(), code);
    if (!record) {
        http::writeJSONError(w, 404, record.err().text());
        return;
    }
    if (record->PeerID == agent.host->id().toString()) {
        serveLocalDownload(agent.findUpload(record->Code), w, r, *record);
        return;
    }
    serveRemoteDownload(*agent.host, w, r, *record);
}

}  // namespace moravine
