#include "src/coordinator/request_tally.hpp"

#include "src/http/status_recorder.hpp"

namespace moravine {

namespace {

// The recorder `tallyRequests` hands the router, with the route a handler inside named.
class routeRecorder final : public http::statusRecorder {
public:
    using statusRecorder::statusRecorder;
    coordinatorRoute route = coordinatorRoute::other;
};

}  // namespace

http::handler tallyRequests(http::handler routes, std::shared_ptr<coordinatorCounters> counters) {
    return [routes = std::move(routes), counters](http::responseWriter& w, http::request& r) {
        routeRecorder recorder(w);
        routes(recorder, r);
        counters->countRequest(recorder.route, recorder.status());
    };
}

http::handler tallyAs(coordinatorRoute route, http::handler h) {
    return [route, h = std::move(h)](http::responseWriter& w, http::request& r) {
        // The router passes on the writer it was given, so this is the tally's recorder
        // whenever the route runs inside tallyRequests.
        if (auto* recorder = dynamic_cast<routeRecorder*>(&w)) recorder->route = route;
        h(w, r);
    };
}

}  // namespace moravine
