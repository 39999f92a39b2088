#pragma once
// The coordinator's HTTP routes over one registry:
//   GET  /health                          {"ok":true}
//   POST /v1/transfers                    create (201 and the record)
//   POST /v1/transfers/{code}/claim       claim once (200 and the record, capability included)
//   POST /v1/transfers/{code}/finalize    record the final digest and size
// Failures are {"error": text} with the registry's own words. The registry must outlive the
// handler; requests may run concurrently.

#include "src/coordinator/registry.hpp"
#include "src/util/http/handler.hpp"

namespace moravine {

http::handler coordinatorHandler(registry& transfers);

}  // namespace moravine
