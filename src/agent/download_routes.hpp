#pragma once
// "GET /api/session/{code}" and "GET /api/download/{code}": the receiving website asks what
// a code offers, then downloads it through the agent. Both work from the one claimed record.

#include "src/agent/local_agent.hpp"
#include "src/http/handler.hpp"
#include "src/http/request.hpp"

namespace moravine {

void handleSession(localAgent& agent, http::responseWriter& w, http::request& r);
void handleDownload(localAgent& agent, http::responseWriter& w, http::request& r);

}  // namespace moravine
