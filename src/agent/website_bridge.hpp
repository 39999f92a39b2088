#pragma once
// The layer in front of every agent route. A hosted website in the user's browser talks to
// the agent across origins, so the bridge admits only the allowed website (and pages of the
// agent's own address), answers the browser's cross-origin and Private Network Access
// checks, and refuses everything else with 403 {"error": "website origin is not allowed"}.
//
// Requests from another site's page that carry no Origin (images, scripts, frames: Fetch
// Metadata's "Sec-Fetch-Site" tells them apart) are refused as well, except a top-level
// link; the routes that claim, upload or change state also want an admitted Origin.
//
// DNS rebinding: a page of any site can point its own host name at 127.0.0.1, after which its
// requests reach the agent as same-origin requests (Origin "http://" + Host, or none at all).
// So the Host header itself must name the agent: a loopback literal (127.0.0.1, localhost or
// [::1], with or without a port) or the listen address exactly as configured.

#include "src/http/handler.hpp"

#include <string>
#include <string_view>

namespace moravine {

inline constexpr std::string_view originNotAllowed = "website origin is not allowed";

// True when a Host header value names this machine's loopback interface or `listenAddress`.
bool isAgentHost(std::string_view host, std::string_view listenAddress);

// Wraps `next`; `allowedOrigin` is the --site value (trailing slashes are dropped; empty
// admits no cross-origin page), `listenAddress` the --listen value.
http::handler websiteBridge(http::handler next, std::string allowedOrigin, std::string listenAddress);

}  // namespace moravine
