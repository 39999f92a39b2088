#pragma once
// The two registries, for suites that run the same cases against each: the memory registry,
// and the Redis registry on the test process's redis-server (emptied for each registry made).

#include "src/coordinator/client_budget.hpp"
#include "src/coordinator/memory_registry.hpp"
#include "src/coordinator/redis_attempt_limiter.hpp"
#include "src/coordinator/redis_registry.hpp"
#include "src/coordinator/service.hpp"
#include "tests/support/redis_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace moravine::testing {

enum class backend { memory, redis };

inline std::string backendName(const ::testing::TestParamInfo<backend>& info) {
    return info.param == backend::memory ? "Memory" : "Redis";
}

inline auto bothBackends() {
    return ::testing::Values(backend::memory, backend::redis);
}

// A registry and the coordinator's budgets of one kind (with `limits` on failed claims), sharing one emptied
// store when in Redis.
struct registryUnderTest {
    registryUnderTest(backend kind, memoryRegistry::clock now = {}, memoryRegistry::codeSource drawCode = {},
                      attemptLimits limits = {}, size_t maxTransfers = 0) {
        if (kind == backend::memory) {
            registryLimits bounds;
            if (maxTransfers) bounds.maxTransfers = maxTransfers;
            transfers = std::make_unique<memoryRegistry>(std::move(now), std::move(drawCode), bounds);
            budgets = memoryLimiters();
            guardLimits.claimFailures = limits;
            return;
        }
        store = sharedRedis().client();
        redisRegistryLimits bounds;
        if (maxTransfers) bounds.maxTransfers = maxTransfers;
        transfers = std::make_unique<redisRegistry>(store, std::move(now), std::move(drawCode), bounds);
        budgets = redisLimiters(store);
        guardLimits.claimFailures = limits;
    }

    std::shared_ptr<redisClient> store;  // null for the memory registry
    std::unique_ptr<registry> transfers;
    limiterFactory budgets;
    coordinatorLimits guardLimits;
};

}  // namespace moravine::testing
