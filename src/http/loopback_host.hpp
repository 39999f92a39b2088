#pragma once
// The Host header check that local servers use against DNS rebinding: a page of any site can
// point its own host name at 127.0.0.1 and then reach a local server as a same-origin page,
// but its requests still carry that name in Host.

#include <string_view>

namespace moravine::http {

// True for 127.0.0.1, localhost (any case) and [::1], each with or without ":port".
bool isLoopbackHost(std::string_view host);

}  // namespace moravine::http
