#pragma once
// The response headers every download through the agent carries, whether its bytes come from
// a peer or from the agent's own upload, and the reading of the "raw" query parameter.

#include "src/http/handler.hpp"
#include "src/http/request.hpp"
#include "src/transfer/download_plan.hpp"

#include <string>
#include <string_view>

namespace moravine {

// The route of a download served from this agent's own upload.
inline constexpr std::string_view localRouteName = "local-loopback";

// `attachment; filename="..."` with the last path element of `name`, quoted with its double
// quotes, backslashes and control characters escaped, so no name can end the header value or
// add a header line.
std::string contentDisposition(std::string_view name);

// Sets Content-Type (application/octet-stream), Content-Disposition and X-Moravine-Route,
// replacing earlier values.
void setDownloadHeaders(http::responseWriter& w, std::string_view name, std::string_view route);

// Sets Content-Encoding (gzip, when the browser gets the stored gzip bytes and decodes them)
// and Content-Length as `plan` says: the decoded length is not what travels. A length of zero
// is left undeclared, so the empty body goes chunked.
void setPlannedBodyHeaders(http::responseWriter& w, const downloadPlan& plan);

// True only when the first "raw" value is exactly "1": the website asks for the stored bytes
// of a compressed transfer. "true", "yes" and absence all mean decoded.
bool wantsRaw(const http::request& r);

}  // namespace moravine
