/*
 * Drives the coordinator's HTTP handler over real loopback connections and checks status codes,
 * exact reply bodies and limits. One fixture pairs a registry with a clock the tests move by hand,
 * for the plain routes. A second helper builds a coordinator with small budgets, so a handful of
 * requests is enough to be refused. Requests go out either as raw text, which lets a test send
 * broken input and compare bytes, or through the project's own client, which decodes records and
 * error words. Each parameterized test runs once per registry kind, so both must give identical
 * answers.
 */
#include "src/coordinator/service.hpp"

#include "src/coordinator/client.hpp"
#include "src/http/server.hpp"
#include "tests/coordinator/registry_backends.hpp"
#include "tests/support/http_test_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace moravine {
namespace {

using testing::backend;
using testing::httpReply;
using testing::httpRequest;

// Passes the create route's peer ID check, so a request that uses it is refused only for whatever
// else the test changed. CreateFailures sends "x" to see the check itself.
const std::string peer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

// The relay's server settings for a registry of this kind: a Redis registry's handlers run on
// threads of their own.
http::serverOptions serverOptionsFor(backend kind) {
    return coordinatorServerOptions(1024, kind == backend::redis ? 4 : 0);
}

// A coordinator on a loopback port with a registry (each kind in turn) whose clock the test
// controls.
class coordinatorTest : public ::testing::TestWithParam<backend> {
protected:
    // The registry gets a clock that reads now_ at each call, so adding seconds to now_ ages the
    // stored records at once, without sleeping. The handler keeps working with made_.transfers, so
    // made_ has to be ready before srv_ is built.
    coordinatorTest()
        : made_(GetParam(),
                [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); }),
          srv_(coordinatorHandler(*made_.transfers, {made_.budgets, made_.guardLimits, std::nullopt, {}, {}}),
               serverOptionsFor(GetParam())) {
        // Port 0 asks the system for a free port, so the real address is known only after listen
        // succeeds; base_ must be built after it. An error converts to true, hence EXPECT_FALSE.
        EXPECT_FALSE(srv_.listen("127.0.0.1:0"));
        srv_.start();
        base_ = "http://" + srv_.address();
    }

    // Sends the body exactly as given, so tests can post malformed JSON and compare the reply byte
    // for byte. Well-formed exchanges that need a decoded record use postJSON instead.
    httpReply post(const std::string& target, const std::string& body) {
        return httpRequest(srv_.address(), "POST", target, body, {{"Content-Type", "application/json"}});
    }

    // Creates through the real client and returns the decoded record, with the code and capability
    // that later requests need. The size of 42 is a marker: FinalizeRoute checks that it gets
    // replaced.
    transfer createOne(const std::string& name = "a.txt") {
        transferCreate req;
        req.PeerID = peer;
        req.Addresses = {"/ip4/127.0.0.1/tcp/1"};
        req.Name = name;
        req.Size = 42;
        transfer t;
        auto err = postJSON(context::background(), base_ + "/v1/transfers", req, t);
        EXPECT_FALSE(err) << err.text();
        return t;
    }

    // Seconds since the epoch. It is atomic because the server's threads read it while the test
    // thread advances it. It is declared first so that it is initialized before made_, whose clock
    // uses it, and destroyed after it.
    std::atomic<int64_t> now_{1'700'000'000};
    testing::registryUnderTest made_;
    // Declared after made_ so that it is destroyed first: the handler refers to the registry
    // inside made_ and must not outlive it.
    http::server srv_;
    std::string base_;
};

INSTANTIATE_TEST_SUITE_P(Registries, coordinatorTest, testing::bothBackends(), testing::backendName);

TEST_P(coordinatorTest, Health) {
    httpReply reply = httpRequest(srv_.address(), "GET", "/health");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"ok\":true}\n");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");

    // HEAD must be answered like GET but with no body.
    httpReply head = httpRequest(srv_.address(), "HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_P(coordinatorTest, CreateReplyHasEveryMemberInOrder) {
    // The input exercises what create changes: "dir/" is dropped from the name, an empty encoding
    // becomes "identity", and an originalSize of 0 takes the value of size, 7. The member
    // "unknown" is ignored.
    httpReply reply =
        post("/v1/transfers", R"({"peerId":")" + peer +
                                  R"(","addresses":["/ip4/1.2.3.4/tcp/5"],"name":"dir/<b>.txt","size":7,)"
                                  R"("sha256":"","encoding":"","originalSize":0,"unknown":[1,{}]})");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    ASSERT_TRUE(reply.body.ends_with("}\n"));
    // The code and capability are chosen by the coordinator, so they are read from the reply first
    // and then placed in the expected text; everything else is fixed in advance.
    transfer t;
    ASSERT_FALSE(json::decode(reply.body, t));
    std::string expected =
        R"({"code":")" + t.Code + R"(","peerId":")" + peer +
        R"(","addresses":["/ip4/1.2.3.4/tcp/5"],"name":"\u003cb\u003e.txt","size":7,"sha256":"",)"
        R"("encoding":"identity","originalSize":7,"ready":false,"capability":")" +
        t.Capability + R"(","createdAt":1700000000,"expiresAt":1700001800,"claimed":false})" + "\n";
    EXPECT_EQ(reply.body, expected);
}

TEST_P(coordinatorTest, CreateFailures) {
    // The name alone is 1,048,576 characters, so the JSON around it pushes the body past 1 MiB.
    // The value is cut off before it is complete, which is why the expected answer is "invalid
    // JSON" and not a size error.
    std::string big = R"({"peerId":")" + peer + R"(","name":")" + std::string(1 << 20, 'x') + R"("})";
    struct caseT {
        const char* name;
        std::string body;
        std::string reply;
    };
    for (const auto& c : std::vector<caseT>{
             {"empty object", "{}", R"({"error":"missing transfer metadata"})"},
             {"not JSON", "peerId=1", R"({"error":"invalid JSON"})"},
             {"empty body", "", R"({"error":"invalid JSON"})"},
             {"wrong type", R"({"size":"7"})", R"({"error":"invalid JSON"})"},
             {"value beyond 1 MiB", big, R"({"error":"invalid JSON"})"},
             {"bad peer", R"({"peerId":"x","addresses":["a"],"name":"n","size":1})",
              R"({"error":"invalid peer ID"})"},
             {"bad encoding",
              R"({"peerId":")" + peer + R"(","addresses":["a"],"name":"n","size":1,"encoding":"GZIP"})",
              R"({"error":"invalid encoding"})"},
         }) {
        // Names the failing row in the test output, since the assertions below are shared by the
        // whole table.
        SCOPED_TRACE(c.name);
        httpReply reply = post("/v1/transfers", c.body);
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, c.reply + "\n");
    }
}

TEST_P(coordinatorTest, CreateAcceptsTrailingTextAndCaseInsensitiveNames) {
    // Decoding stops after the first complete JSON value, so the words behind the closing brace do
    // no harm. Member names match in any letter case.
    httpReply reply =
        post("/v1/transfers",
             R"({"PEERID":")" + peer + R"(","Addresses":["x"],"NAME":"n","Size":3} and then some text)");
    ASSERT_FALSE(reply.err) << reply.err.text();
    EXPECT_EQ(reply.status, 201) << reply.body;
}

TEST_P(coordinatorTest, ClaimRoute) {
    transfer created = createOne();
    // The length matters to the table below: five or seven characters are refused with 400 before
    // any lookup result shows, while six letters count as a well-formed but unknown code and get
    // 404.
    ASSERT_EQ(created.Code.size(), 6u);
    struct caseT {
        const char* name;
        std::string code;
        int status;
        std::string reply;  // empty: a transfer record
    };
    // The order of the rows matters. The last two use the same code, and "second claim" gets its
    // answer only because "first claim" succeeded just before it.
    for (const auto& c : std::vector<caseT>{
             {"five characters", "12345", 400, R"({"error":"invalid code"})"},
             {"seven characters", "1234567", 400, R"({"error":"invalid code"})"},
             {"six letters", "abcdef", 404, R"({"error":"code not found or expired"})"},
             {"first claim", created.Code, 200, ""},
             {"second claim", created.Code, 404, R"({"error":"code has already been claimed"})"},
         }) {
        SCOPED_TRACE(c.name);
        httpReply reply = post("/v1/transfers/" + c.code + "/claim", "{}");
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply + "\n");
            continue;
        }
        transfer t;
        ASSERT_FALSE(json::decode(reply.body, t));
        EXPECT_TRUE(t.Claimed);
        // The claimer receives the same capability that the creator got.
        EXPECT_EQ(t.Capability, created.Capability);
    }
    // The claim route reads no body: even a broken one is fine.
    transfer other = createOne();
    httpReply noJSON = post("/v1/transfers/" + other.Code + "/claim", "not json at all");
    EXPECT_EQ(noJSON.status, 200);
}

TEST_P(coordinatorTest, FinalizeRoute) {
    transfer created = createOne();
    std::string digest(64, 'f');
    // An unknown code gets 400 here, whereas the claim route answers 404 with the same words. This
    // reply is kept as the yardstick for the wrong-capability reply below.
    httpReply unknown =
        post("/v1/transfers/nope/finalize",
             R"({"capability":")" + created.Capability + R"(","sha256":")" + digest + R"(","size":1})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "{\"error\":\"code not found or expired\"}\n");

    httpReply badJSON = post("/v1/transfers/" + created.Code + "/finalize", "{");
    EXPECT_EQ(badJSON.status, 400);
    EXPECT_EQ(badJSON.body, "{\"error\":\"invalid JSON\"}\n");

    // A wrong capability for a live code reads exactly as an unknown code: the route tells
    // nobody which codes are live.
    httpReply wrong = post("/v1/transfers/" + created.Code + "/finalize",
                           R"({"capability":"00","sha256":"short","size":1})");
    // The request above also carries a bad digest, "short", yet the answer does not mention it:
    // the capability is checked before the metadata, so a stranger learns nothing from either.
    EXPECT_EQ(wrong.status, unknown.status);
    EXPECT_EQ(wrong.body, unknown.body);
    // With the right capability, bad metadata is named.
    httpReply badDigest = post("/v1/transfers/" + created.Code + "/finalize",
                               R"({"capability":")" + created.Capability + R"(","sha256":"short","size":1})");
    EXPECT_EQ(badDigest.status, 400);
    EXPECT_EQ(badDigest.body, "{\"error\":\"invalid finalized metadata\"}\n");

    // Claim first; finalizing still works afterwards.
    ASSERT_EQ(post("/v1/transfers/" + created.Code + "/claim", "{}").status, 200);
    // Moves the clock so that the ExpiresAt check at the end means something. If finalizing
    // restarted the lifetime, the record would expire at 1700001860 instead of the original
    // 1700001800.
    now_ += 60;
    transferFinalize fin{created.Capability, digest, 99};
    transfer t;
    auto err = postJSON(context::background(), base_ + "/v1/transfers/" + created.Code + "/finalize", fin, t);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(t.SHA256, digest);
    // The finalized size replaces the 42 given at creation.
    EXPECT_EQ(t.Size, 99);
    EXPECT_TRUE(t.Ready);
    EXPECT_TRUE(t.Claimed);
    EXPECT_EQ(t.ExpiresAt, created.ExpiresAt);
}

TEST_P(coordinatorTest, RouterRepliesAreNotJSON) {
    struct caseT {
        const char* method;
        const char* target;
        int status;
    };
    // A known path with the wrong method gives 405, an unknown path 404. The trailing slash in
    // "/v1/transfers/" makes it a different path from the create route, so even POST finds nothing
    // there.
    for (const auto& c : std::vector<caseT>{
             {"POST", "/health", 405},
             {"GET", "/v1/transfers", 405},
             {"GET", "/v1/transfers/123456/claim", 405},
             {"GET", "/v2/anything", 404},
             {"POST", "/v1/transfers/", 404},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        httpReply reply = httpRequest(srv_.address(), c.method, c.target);
        ASSERT_FALSE(reply.err) << reply.err.text();
        EXPECT_EQ(reply.status, c.status);
        // These replies come from the router and not from the coordinator's handlers, so clients
        // cannot count on finding a JSON error in them.
        EXPECT_NE(reply.header("Content-Type"), "application/json");
        EXPECT_FALSE(reply.body.starts_with("{"));
        if (c.status == 405) {
            EXPECT_FALSE(reply.header("Allow").empty());
        }
    }
}

// Twelve threads race to claim one code. The registry must let exactly one through, whichever
// request arrives first, and tell the other eleven that the code is taken.
TEST_P(coordinatorTest, ConcurrentClaimsOverHttpHaveOneWinner) {
    transfer created = createOne();
    constexpr int claimers = 12;
    std::atomic<int> wins{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < claimers; ++i) {
        threads.emplace_back([&] {
            transfer t;
            auto err = postJSON(context::background(), base_ + "/v1/transfers/" + created.Code + "/claim",
                                std::map<std::string, std::string>{}, t);
            if (!err) {
                ++wins;
            } else if (err.text() == "code has already been claimed") {
                ++refused;
            }
        });
    }
    // The threads use the counters and the created record by reference, so they must finish before
    // the totals are read and before those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refused, claimers - 1);
}

// A coordinator of one kind with a small claim budget (3 misses, earned back after an hour)
// and, when given, a trusted proxy.
struct guardedCoordinator {
    // Three misses fit the budget, and an hour is far longer than a test runs, so what is spent
    // stays spent. `tune` may change the limits before the handler receives them. A maxTransfers
    // of 0 is not a capacity of zero: some tests create eleven transfers with it.
    explicit guardedCoordinator(backend kind, std::optional<boost::asio::ip::address> proxy,
                                size_t maxTransfers = 0, std::function<void(coordinatorLimits&)> tune = {})
        : made(kind, {}, {}, attemptLimits{3, std::chrono::hours(1), 100}, maxTransfers),
          srv(coordinatorHandler(*made.transfers,
                                 {made.budgets, tuned(made.guardLimits, tune), proxy, {}, {}}),
              serverOptionsFor(kind)) {
        EXPECT_FALSE(srv.listen("127.0.0.1:0"));
        srv.start();
    }
    // Without `forwardedFor` the header is left out altogether, so the request counts for the
    // connecting address, 127.0.0.1.
    httpReply claim(const std::string& code, const std::string& forwardedFor = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
        return httpRequest(srv.address(), "POST", "/v1/transfers/" + code + "/claim", "{}", headers);
    }
    std::string create() {
        transferCreate req{peer, {"/ip4/127.0.0.1/tcp/1"}, "f", 1, "", "", 0};
        transfer t;
        auto err = postJSON(context::background(), "http://" + srv.address() + "/v1/transfers", req, t);
        EXPECT_FALSE(err) << err.text();
        return t.Code;
    }
    // A create from `forwardedFor` with `addresses` addresses of 1,000 bytes each.
    httpReply createFrom(const std::string& forwardedFor, int addresses = 1) {
        std::string list;
        for (int i = 0; i < addresses; ++i)
            list += std::string(i ? "," : "") + "\"/" + std::string(999, 'a') + "\"";
        return httpRequest(
            srv.address(), "POST", "/v1/transfers",
            R"({"peerId":")" + peer + R"(","addresses":[)" + list + R"(],"name":"f","size":1})",
            {{"X-Forwarded-For", forwardedFor}});
    }
    // The digest and size are valid, so the outcome depends only on the code, the capability and
    // the caller's remaining budget.
    httpReply finalize(const std::string& code, const std::string& capability,
                       const std::string& forwardedFor = "") {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
        return httpRequest(
            srv.address(), "POST", "/v1/transfers/" + code + "/finalize",
            R"({"capability":")" + capability + R"(","sha256":")" + std::string(64, 'f') + R"(","size":1})",
            headers);
    }
    // Static because it runs in the initializer list, before srv exists. It works on a copy,
    // leaving made.guardLimits as it was. The check for an empty `tune` is needed because calling
    // an empty std::function throws.
    static coordinatorLimits tuned(coordinatorLimits limits,
                                   const std::function<void(coordinatorLimits&)>& tune) {
        if (tune) tune(limits);
        return limits;
    }
    // Must stay above srv: the handler is built from it and uses its registry until srv is
    // destroyed.
    testing::registryUnderTest made;
    http::server srv;
};

// Holds nothing but the registry kind. Each test builds its own guardedCoordinator, because proxy,
// capacity and limits differ between tests and even between rows of a table.
class coordinatorGuards : public ::testing::TestWithParam<backend> {};

INSTANTIATE_TEST_SUITE_P(Registries, coordinatorGuards, testing::bothBackends(), testing::backendName);

TEST_P(coordinatorGuards, FailedClaimsAreBoundedPerClient) {
    // The test's own requests arrive from this address, so naming it as the proxy makes the
    // coordinator believe their X-Forwarded-For header.
    const auto proxy = boost::asio::ip::make_address("127.0.0.1");
    struct caseT {
        const char* name;
        bool trusted;
        std::string spender;  // X-Forwarded-For of the three misses
        std::string other;    // X-Forwarded-For of the claim after them
        int otherStatus;      // 429: counted as the same client
    };
    const caseT cases[] = {
        {"untrusted header is ignored", false, "198.51.100.1", "198.51.100.2", 429},
        {"trusted proxy names clients apart", true, "198.51.100.1", "198.51.100.2", 404},
        {"trusted proxy, same client", true, "198.51.100.1", "198.51.100.1", 429},
        {"only the last hop counts", true, "203.0.113.9, 198.51.100.1", "203.0.113.9, 198.51.100.2", 404},
        {"a forged first hop changes nothing", true, "198.51.100.1", "203.0.113.9, 198.51.100.1", 429},
        {"one IPv6 /64 is one client", true, "2001:db8:1:2::1", "2001:db8:1:2:ffff::7", 429},
        {"another /64 is another client", true, "2001:db8:1:2::1", "2001:db8:1:3::1", 404},
        {"an unreadable last hop is the proxy", true, "garbage", "", 429},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new coordinator for each row, since budgets spent by one row would otherwise decide
        // the next.
        guardedCoordinator coordinator(GetParam(), c.trusted ? std::optional(proxy) : std::nullopt);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(coordinator.claim("999999", c.spender).status, 404);
        httpReply refused = coordinator.claim("999999", c.spender);
        EXPECT_EQ(refused.status, 429);
        EXPECT_EQ(refused.body, "{\"error\":\"too many attempts\"}\n");
        EXPECT_EQ(coordinator.claim("999999", c.other).status, c.otherStatus);
    }
}

TEST_P(coordinatorGuards, CreatesAndSuccessfulClaimsCostNothing) {
    guardedCoordinator coordinator(GetParam(), std::nullopt);
    // Ten rounds are well past the budget of three. If either the create, the claim or the
    // repeated claim cost an attempt, a later round would see 429.
    for (int i = 0; i < 10; ++i) {
        std::string code = coordinator.create();
        EXPECT_EQ(coordinator.claim(code).status, 200);
        // Claiming it again is no guess either.
        EXPECT_EQ(coordinator.claim(code).status, 404);
    }
    // All three misses are still available after the ten rounds, which shows that nothing was
    // charged for them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(coordinator.claim("999999").status, 404);
    EXPECT_EQ(coordinator.claim("999999").status, 429);
    // Out of guesses, even a right code waits: the guard cannot tell a guess from a right code.
    EXPECT_EQ(coordinator.claim(coordinator.create()).status, 429);
}

TEST_P(coordinatorGuards, FinalizeMissesLookAlikeAndSpendTheClaimBudget) {
    guardedCoordinator coordinator(GetParam(), std::nullopt);
    transfer live;
    // Uses the raw create reply because create() returns only the code, and this test also needs
    // the capability.
    ASSERT_FALSE(json::decode(coordinator.createFrom("").body, live));
    // A wrong capability for a live code, an unknown code, a code of another length: one answer.
    const std::string notFound = "{\"error\":\"code not found or expired\"}\n";
    // Exactly three misses, the whole budget. A fourth code in this list would get 429 in place of
    // the shared answer.
    for (const std::string& code : {live.Code, std::string("999999"), std::string("12")}) {
        SCOPED_TRACE(code);
        httpReply miss = coordinator.finalize(code, std::string(64, '0'));
        EXPECT_EQ(miss.status, 400);
        EXPECT_EQ(miss.body, notFound);
    }
    // The three misses used the budget that claims spend too.
    EXPECT_EQ(coordinator.finalize(live.Code, std::string(64, '0')).status, 429);
    EXPECT_EQ(coordinator.claim("999998").status, 429);
    // Even the right capability is refused once the budget is gone, just as a right code is on the
    // claim route.
    EXPECT_EQ(coordinator.finalize(live.Code, live.Capability).status, 429);
}

TEST_P(coordinatorGuards, CreatesAndStoredBytesAreBoundedPerClient) {
    const auto proxy = boost::asio::ip::make_address("127.0.0.1");
    struct caseT {
        const char* name;
        std::function<void(coordinatorLimits&)> tune;
        int addresses;  // per create: each costs about a kilobyte of the share
        int expectedCreated;
    };
    // With 6 KiB, three small records use up the share, so each is charged for more than its
    // single 1,000-byte address. The row with 20 addresses is far over 6 KiB but is still accepted
    // once, because the share was untouched; it then leaves nothing for a second create.
    const caseT cases[] = {
        {"creates a minute",
         [](coordinatorLimits& l) {
             l.creates = {4, std::chrono::hours(1), 100};
         },
         1, 4},
        {"kilobytes of small records",
         [](coordinatorLimits& l) {
             l.createKiB = {6, std::chrono::hours(1), 100};
         },
         1, 3},
        {"a large record uses the share up at once",
         [](coordinatorLimits& l) {
             l.createKiB = {6, std::chrono::hours(1), 100};
         },
         20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guardedCoordinator coordinator(GetParam(), proxy, 0, c.tune);
        int created = 0;
        httpReply last;
        // The assignment sits in the loop condition so that `last` ends up holding the reply that
        // stopped the loop, which is checked below. The bound of 20 only keeps the loop finite if
        // no create is ever refused.
        for (int i = 0;
             i < 20 && (last = coordinator.createFrom("2001:db8:1:1::1", c.addresses)).status == 201; ++i)
            ++created;
        EXPECT_EQ(created, c.expectedCreated);
        EXPECT_EQ(last.status, 429);
        EXPECT_EQ(last.body, "{\"error\":\"too many transfers\"}\n");
        // Another /64 of the same /56 still creates; the registry is not full for it.
        EXPECT_EQ(coordinator.createFrom("2001:db8:1:2::1", c.addresses).status, 201);
    }
}

TEST_P(coordinatorGuards, WhileAllClientsFailTooOftenAFailureUsesUpItsClientsBudget) {
    const auto proxy = boost::asio::ip::make_address("127.0.0.1");
    // The per-client budget of 10 is deliberately larger than the shared one of 4, so the refusals
    // below can come only from the shared budget having run out.
    guardedCoordinator coordinator(GetParam(), proxy, 0, [](coordinatorLimits& l) {
        l.claimFailures = {10, std::chrono::hours(1), 100};
        l.allClaimFailures = {4, std::chrono::hours(1), 1};
    });
    // Four clients fail once each: the global budget is spent, theirs are not.
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(coordinator.claim("999999", "198.51.100." + std::to_string(i)).status, 404);
    // The second failure of this client is still answered with 404, because a spent shared budget
    // refuses nobody by itself. It only makes this failure cost the client everything it had left,
    // which the next claim shows.
    EXPECT_EQ(coordinator.claim("999999", "198.51.100.1").status, 404);
    // Now each failure empties its client's budget: one guess per client.
    EXPECT_EQ(coordinator.claim("999999", "198.51.100.1").status, 429);
    EXPECT_EQ(coordinator.claim("999999", "198.51.100.9").status, 404);
    EXPECT_EQ(coordinator.claim("999999", "198.51.100.9").status, 429);
    // A right code from a client that has not failed is still answered.
    EXPECT_EQ(coordinator.claim(coordinator.create(), "198.51.100.20").status, 200);
}

TEST(CoordinatorServerOptions, BoundHeadersAndTheBodiesInFlight) {
    struct caseT {
        const char* name;
        size_t bodyBudget;   // 0: none, as the agent's server
        size_t headerBytes;  // of an extra header field
        size_t padBytes;     // of an extra member of the create body
        int expectedStatus;
    };
    // A budget of 1 is as good as full for any body that draws on it. The small create still
    // passes, so a body is charged only beyond some allowance of its own. The two header rows
    // place the limit between 30 and 40 KiB.
    const caseT cases[] = {
        {"a small create", 1, 0, 0, 201},
        {"a body past its allowance while the budget is full", 1, 0, 40 * 1024, 503},
        {"the same body without a budget", 0, 0, 40 * 1024, 201},
        {"a header under the limit", 1, 30 * 1024, 0, 201},
        {"a header past the limit", 1, 40 * 1024, 0, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        memoryRegistry transfers;
        http::serverOptions options = coordinatorServerOptions(64);
        // Replaces the budget that coordinatorServerOptions chose; the header limit stays as it
        // was set there.
        options.inlineBodyBudget = c.bodyBudget;
        http::server srv(coordinatorHandler(transfers), options);
        ASSERT_FALSE(srv.listen("127.0.0.1:0"));
        srv.start();
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.headerBytes) headers.emplace_back("X-Pad", std::string(c.headerBytes, 'p'));
        // "pad" is a member that create ignores, so the body grows while the record stays the
        // same.
        httpReply reply =
            httpRequest(srv.address(), "POST", "/v1/transfers",
                        R"({"peerId":")" + peer + R"(","addresses":["/a"],"name":"f","size":1,"pad":")" +
                            std::string(c.padBytes, 'p') + R"("})",
                        headers);
        EXPECT_EQ(reply.status, c.expectedStatus) << reply.err.text();
    }
}

TEST_P(coordinatorGuards, FullRegistryAnswersBusy) {
    // Room for two transfers, which the two creates below fill.
    guardedCoordinator coordinator(GetParam(), std::nullopt, 2);
    coordinator.create();
    coordinator.create();
    httpReply busy = httpRequest(coordinator.srv.address(), "POST", "/v1/transfers",
                                 R"({"peerId":")" + peer + R"(","addresses":["/a"],"name":"f","size":1})");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "{\"error\":\"coordinator is busy\"}\n");
    // The registry is still full here, yet the answer is 400: the 256-character name is rejected
    // before capacity is considered, so bad input is not reported as a busy coordinator.
    httpReply longName = httpRequest(coordinator.srv.address(), "POST", "/v1/transfers",
                                     R"({"peerId":")" + peer + R"(","addresses":["/a"],"name":")" +
                                         std::string(256, 'n') + R"(","size":1})");
    EXPECT_EQ(longName.status, 400);
    EXPECT_EQ(longName.body, "{\"error\":\"invalid transfer metadata\"}\n");
}

TEST_P(coordinatorTest, ClientSeesTheCoordinatorsWords) {
    transfer t;
    // Where a reply carries a JSON error, the client's error text is exactly that message, with no
    // status or prefix added.
    auto err = postJSON(context::background(), base_ + "/v1/transfers/000000/claim",
                        std::map<std::string, std::string>{}, t);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "code not found or expired");
    err = postJSON(context::background(), base_ + "/v1/transfers/1/claim",
                   std::map<std::string, std::string>{}, t);
    EXPECT_EQ(err.text(), "invalid code");
    // The router's plain-text 404 has no JSON error: the status line is reported.
    err = postJSON(context::background(), base_ + "/v2/x", std::map<std::string, std::string>{}, t);
    EXPECT_EQ(err.text(), "coordinator returned 404 Not Found");
    // Expired codes are gone for the client as well.
    transfer created = createOne();
    // Puts the clock exactly on ExpiresAt: 1700000000 + 1800 = 1700001800. A code is therefore
    // gone at that very second, not one second later.
    now_ += 1800;
    err = postJSON(context::background(), base_ + "/v1/transfers/" + created.Code + "/claim",
                   std::map<std::string, std::string>{}, t);
    EXPECT_EQ(err.text(), "code not found or expired");
}

}  // namespace
}  // namespace moravine
