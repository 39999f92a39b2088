#pragma once
// The launcher's HTTP API on 127.0.0.1:8939: the control page, the status document the page
// polls, and the three actions, each started on a thread of its own and answered 202 at once.
//
// Two guards stand in front of every route. A request whose Host is not a loopback literal is
// refused (a rebound DNS name would otherwise make another site's page same-origin), and a
// POST carrying an Origin other than the control page's own is refused (any page the user
// visits could otherwise start, stop or clear the agent with a plain form post, which needs no
// preflight). Both answer 403. The page itself may have been opened under any loopback name the
// Host check admits, so its origin under each of them is its own.

#include "src/desktop/desktop_controller.hpp"
#include "src/http/handler.hpp"

#include <memory>
#include <string_view>

namespace moravine {

inline constexpr std::string_view controlAddress = "127.0.0.1:8939";
inline constexpr std::string_view controlPageURL = "http://127.0.0.1:8939";
// The control page's origin under each loopback name: 127.0.0.1, localhost and [::1].
inline constexpr std::string_view controlPageOrigins[] = {controlPageURL, "http://localhost:8939",
                                                          "http://[::1]:8939"};

// True only for one of controlPageOrigins, exactly.
bool isControlPageOrigin(std::string_view origin);

// {"cacheBytes":..,"cacheFiles":..,"message":..,"state":..} followed by a line feed.
std::string statusDocument(const controllerSnapshot& snapshot, const controllerCacheStats& cache);

http::handler controlRoutes(std::shared_ptr<desktopController> controller);

}  // namespace moravine
