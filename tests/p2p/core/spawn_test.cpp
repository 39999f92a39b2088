// Exceptions out of the stack's coroutines and handlers on a real host: each is logged, and
// the network thread goes on serving the host's other streams.

#include "p2p/core/spawn.hpp"
#include "tests/p2p/blocking/host_fixture.hpp"
#include "tests/p2p/core/log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace p2p {
namespace {

using namespace p2p::testing;

constexpr std::string_view throwingProtocol = "/test/throws/1.0.0";

// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would leave the call itself instead of surfacing when the coroutine is awaited.
awaitable<void> throwingHandler(incomingStream) {
    throw std::runtime_error("handler bug");
    co_return;
}

// The host answers a ping on a fresh stream: its network thread still runs.
void expectServing(host& from, host& to) {
    auto rtt = from.ping(to.id());
    EXPECT_TRUE(rtt) << (rtt ? "" : rtt.error().message());
}

// Requires exactly one captured line, so a second report of the same exception fails too. The
// regex checks the timestamp and the p2p.host name, and its group holds the message to compare.
void expectOneLine(const logCapture& log, const std::string& message) {
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::regex form("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} p2p\\.host (.*)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    EXPECT_EQ(m[1].str(), message);
}

TEST(SpawnLogged, AStreamHandlerThatThrowsIsLoggedAndTheHostServesOn) {
    // Declared before the hosts and so destroyed after them, which keeps the sink in place while
    // they shut down. No subsystem is switched on here, yet the line is expected.
    logCapture log;
    auto a = makeHost();
    auto b = makeHost();
    b->core()->setHandler(std::string(throwingProtocol), throwingHandler);
    // A successful connect yields a value that tests false.
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));

    auto stream = a->newStream(b->id(), {std::string(throwingProtocol)});
    ASSERT_TRUE(stream) << stream.error().message();
    // The handler runs on b's network thread, so the line may arrive after newStream has returned.
    ASSERT_TRUE(log.waitFor(1));
    expectOneLine(log, "unexpected exception in swarm stream handler: handler bug");
    expectServing(*a, *b);
    expectServing(*b, *a);
}

TEST(SpawnLogged, AHandlerThatThrowsOnTheNetworkThreadIsLoggedAndTheThreadRunsOn) {
    logCapture log;
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));

    ASSERT_TRUE(b->thread()->post([] { throw std::logic_error("posted bug"); }));
    ASSERT_TRUE(log.waitFor(1));
    expectOneLine(log, "unexpected exception in a network thread handler: posted bug");
    expectServing(*a, *b);
}

// An int has no what() to quote, so the message ends in "unknown exception" but still carries the
// name given to spawnLogged.
TEST(SpawnLogged, ACoroutineThatThrowsSomethingElseIsStillNamed) {
    logCapture log;
    auto a = makeHost();
    auto b = makeHost();
    ASSERT_FALSE(a->connect(b->id(), b->listenAddresses(), safetyTimeout));

    spawnLogged(
        b->thread()->getExecutor(),
        []() -> awaitable<void> {
            throw 42;
            co_return;
        },
        "a test coroutine");
    ASSERT_TRUE(log.waitFor(1));
    expectOneLine(log, "unexpected exception in a test coroutine: unknown exception");
    expectServing(*a, *b);
}

}  // namespace
}  // namespace p2p
