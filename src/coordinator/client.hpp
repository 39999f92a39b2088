#pragma once
// The coordinator client: the one call that senders, receivers and the agent make to the
// coordinator, and the base URL they append the route paths to.
//
// postJSON posts `value` as JSON and fills `out` from a 2xx reply. Any other status becomes an
// error carrying the coordinator's own words when the reply is {"error": "..."} with a
// non-empty text, else "coordinator returned <code> <reason>". A 2xx reply that is not the
// expected JSON (at most 1 MiB) is the decoder's error. Transport failures and the context's
// bounds are the HTTP client's (src/http/client.hpp).
//
// Thread-safety: any number of calls may run at once, each blocking its caller's thread.

#include "src/http/client.hpp"
#include "src/json/json.hpp"

#include <string>
#include <string_view>

namespace moravine {

// The most of a coordinator reply that is ever read.
inline constexpr size_t maxCoordinatorReplyBytes = size_t{1} << 20;

// The coordinator URL with every trailing "/" removed, so "http://host/" and "http://host"
// build the same request URLs.
std::string coordinatorBase(std::string_view url);

// The error for a reply outside 2xx: the coordinator's words or "coordinator returned ...".
error coordinatorRefusal(int status, std::string_view reason, byteReader& body);

template <class In, class Out>
error postJSON(const contextPtr& ctx, std::string_view rawURL, const In& value, Out& out,
               const http::clientOptions& options = {}) {
    std::string body = json::encode(value);
    body.push_back('\n');
    return http::post(
        ctx, rawURL, "application/json", std::move(body),
        [&out](int status, std::string_view reason, byteReader& reply) -> error {
            if (status < 200 || status >= 300) return coordinatorRefusal(status, reason, reply);
            return json::decode(reply, maxCoordinatorReplyBytes, out);
        },
        options);
}

}  // namespace moravine
