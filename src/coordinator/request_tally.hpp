#pragma once
// Counts the coordinator's requests by route and status class. The whole router runs inside
// `tallyRequests`, which records the status of every answer, the router's own 404 and 405
// included; each route's handler, wrapped in `tallyAs`, names its route for that count. A
// request the router answers itself counts as "other".

#include "src/coordinator/coordinator_counters.hpp"
#include "src/http/handler.hpp"

#include <memory>

namespace moravine {

http::handler tallyRequests(http::handler routes, std::shared_ptr<coordinatorCounters> counters);
http::handler tallyAs(coordinatorRoute route, http::handler h);

}  // namespace moravine
