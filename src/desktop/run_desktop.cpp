/*
 * Carries the launcher from start to end. It first probes the control address and, if something
 * answers, only opens the page there; otherwise it creates the controller, wires it into the
 * routes and serves on the calling thread. However listening or serving ends, the server is shut
 * down before the agent is stopped.
 */
#include "src/desktop/run_desktop.hpp"

#include "src/desktop/control_routes.hpp"
#include "src/desktop/desktop_controller.hpp"
#include "src/desktop/open_url.hpp"
#include "src/http/client.hpp"
#include "src/http/server.hpp"
#include "src/sync/context.hpp"

#include <thread>

namespace moravine {

namespace {

constexpr auto probeLimit = std::chrono::seconds(1);
constexpr auto controlReadHeaderLimit = std::chrono::seconds(10);
constexpr auto browserDelay = std::chrono::milliseconds(250);

// Whatever answers HTTP on the control address is taken for a running launcher.
bool launcherAlreadyServes() {
    auto reply = http::get(context::withTimeout(context::background(), probeLimit),
                           std::string(controlPageURL) + "/status", 0);
    return reply.has_value();
}

}  // namespace

error runDesktop() {
    if (launcherAlreadyServes()) {
        (void)openURL(std::string(controlPageURL));
        return {};
    }
    auto controller = desktopController::create(builtInLauncherSettings());

    http::serverOptions options;
    options.readHeaderTimeout = controlReadHeaderLimit;
    http::server server(controlRoutes(controller), options);
    error err = server.listen(controlAddress);
    if (!err) {
        // serve() occupies this thread, so another one opens the browser after a short delay. It
        // is started only once listen has succeeded, so a failed bind opens no page.
        std::thread([] {
            std::this_thread::sleep_for(browserDelay);
            (void)openURL(std::string(controlPageURL));
        }).detach();
        err = server.serve();
    }
    server.shutdown();
    controller->stop();
    return err;
}

}  // namespace moravine
