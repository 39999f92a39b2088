#pragma once
// A download through the agent from a remote sender: the receiving side of the transfer
// exchange, with the body copied into the browser's response as it arrives.

#include "p2p/blocking/host.hpp"
#include "src/coordinator/transfer.hpp"
#include "src/http/handler.hpp"
#include "src/http/request.hpp"

namespace moravine {

// Answers the browser's download of the claimed `record` from its sender. Before the status
// has gone out a failure is a 502 with its text; after it, only the log knows. Blocks the
// request's thread until the exchange ends.
void serveRemoteDownload(p2p::host& host, http::responseWriter& w, http::request& r, const transfer& record);

}  // namespace moravine
