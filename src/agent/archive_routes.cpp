// The routes through which the website builds a selection archive: begin, one entry per
// file, finish.

#include "src/agent/api_requests.hpp"
#include "src/agent/local_agent.hpp"
#include "src/http/json_io.hpp"

namespace moravine {

namespace {

// The id is what the entry and finish routes take in their path; the code belongs to the upload
// behind the archive.
struct archiveBeginReply {
    std::string id;
    std::string name;
    std::string code;
};

void toJSON(json::writer& w, const archiveBeginReply& r) {
    w.beginObject();
    w.member("ok", true);
    w.member("id", r.id);
    w.member("name", r.name);
    w.member("code", r.code);
    w.endObject();
}

struct archiveEntryReply {
    int64_t received = 0;
};

void toJSON(json::writer& w, const archiveEntryReply& r) {
    w.beginObject();
    w.member("ok", true);
    w.member("received", r.received);
    w.endObject();
}

struct archiveFinishReply {
    std::string code;
    std::string name;
    int64_t wireSize = 0;
};

void toJSON(json::writer& w, const archiveFinishReply& r) {
    w.beginObject();
    w.member("ok", true);
    w.member("code", r.code);
    w.member("name", r.name);
    w.member("wireSize", r.wireSize);
    w.endObject();
}

}  // namespace

void handleArchiveBegin(localAgent& agent, http::responseWriter& w, http::request& r) {
    archiveBeginRequest req;
    // decodeJSON is given w, and on false nothing more is written here. The route has already
    // limited the time the body may take.
    if (!http::decodeJSON(w, r, req)) return;
    auto archive = beginArchive(agent, r.ctx(), req.name, req.size, req.compress, req.live);
    if (!archive) {
        http::writeJSONError(w, 400, archive.err().text());
        return;
    }
    // The same code under which addArchive registers the upload, so findUpload can find it.
    const std::string code = (*archive)->upload->record().Code;
    http::writeJSON(w, 201, archiveBeginReply{(*archive)->id, (*archive)->name, code});
}

void handleArchiveEntry(localAgent& agent, http::responseWriter& w, http::request& r) {
    // The shared pointer keeps the archive alive for this request even if removeArchive drops it
    // from the registry meanwhile.
    auto archive = agent.findArchive(std::string(r.pathValue("id")));
    if (!archive) {
        http::writeJSONError(w, 404, "archive session not found");
        return;
    }
    // The request itself is passed on, with no JSON decoded here. Unlike begin and finish, the
    // route sets no body time limit before this call.
    auto added = addArchiveEntry(agent, archive, r);
    if (!added) {
        http::writeJSONError(w, 400, added.err().text());
        return;
    }
    http::writeJSON(w, 200, archiveEntryReply{*added});
}

void handleArchiveFinish(localAgent& agent, http::responseWriter& w, http::request& r) {
    auto archive = agent.findArchive(std::string(r.pathValue("id")));
    if (!archive) {
        http::writeJSONError(w, 404, "archive session not found");
        return;
    }
    // An unknown id has been answered with 404 above; a failure of the finishing itself gives 400
    // with its error text.
    auto finished = finishArchive(agent, r.ctx(), archive);
    if (!finished) {
        http::writeJSONError(w, 400, finished.err().text());
        return;
    }
    // Code and name come from the record that finishing returned, not from the archive looked up
    // above; wireSize travels beside that record.
    http::writeJSON(w, 201,
                    archiveFinishReply{finished->record.Code, finished->record.Name, finished->wireSize});
}

}  // namespace moravine
