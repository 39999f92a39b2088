#pragma once
// Serving remote receivers: one incoming transfer stream finds its upload, checks the
// capability and gets the upload's bytes as they arrive: a plain body, a chunked body read
// from the growing cache file (a streaming package), or a chunked body from a live pipe.

#include "src/agent/local_upload.hpp"
#include "src/peer/peer_stream.hpp"

#include <functional>
#include <memory>
#include <string>

namespace moravine {

// The upload offered under a code, or null.
using uploadLookup = std::function<std::shared_ptr<localUpload>(const std::string& code)>;

// One incoming transfer stream, start to end. Everything it has to say goes on the stream or
// into the log. Blocks the calling thread (a handler thread of the host).
void servePeerStream(const uploadLookup& find, peerStream stream);

}  // namespace moravine
