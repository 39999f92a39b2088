#pragma once
// The routes through which the website offers a file: begin, parts, finish. Each works on
// the upload session it looks up in the agent's registry.

#include "src/agent/local_agent.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/http/handler.hpp"
#include "src/http/request.hpp"
#include "src/util/error.hpp"

namespace moravine {

// Registers a new upload at the coordinator from the begin request's JSON body and keeps
// its session under the code. Errors: "invalid upload metadata", the coordinator's, the
// cache file's.
result<transfer> beginUpload(localAgent& agent, http::request& r);
// "PUT /api/upload/{code}": one part of the file at its offset.
void handleUploadPart(localAgent& agent, http::responseWriter& w, http::request& r);
// "POST /api/upload/{code}/finish": finalizes the upload at the wire size given.
void handleUploadFinish(localAgent& agent, http::responseWriter& w, http::request& r);

}  // namespace moravine
