#pragma once
// The routes through which the website offers a selection of files as one archive: begin,
// one entry per file, finish. Each works on the archive it looks up in the agent's registry.

#include "src/agent/local_agent.hpp"
#include "src/http/handler.hpp"
#include "src/http/request.hpp"

namespace moravine {

// "POST /api/archive".
void handleArchiveBegin(localAgent& agent, http::responseWriter& w, http::request& r);
// "PUT /api/archive/{id}/entry".
void handleArchiveEntry(localAgent& agent, http::responseWriter& w, http::request& r);
// "POST /api/archive/{id}/finish".
void handleArchiveFinish(localAgent& agent, http::responseWriter& w, http::request& r);

}  // namespace moravine
