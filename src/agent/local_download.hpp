#pragma once
// A download of a transfer that this agent offers itself (the website downloads its own code,
// usually as a self-test): the bytes come straight from the upload, the cache file followed
// as it grows or the live pipe, with no peer connection, and are checked against the
// upload's digest once it is known.

#include "src/agent/local_upload.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/http/handler.hpp"
#include "src/http/request.hpp"

#include <memory>

namespace moravine {

// Answers the browser's download of `record` from `upload` (null: not on this device, 404).
// Blocks the request's thread until the body is out and verified, or has failed.
void serveLocalDownload(const std::shared_ptr<localUpload>& upload, http::responseWriter& w, http::request& r,
                        const transfer& record);

}  // namespace moravine
