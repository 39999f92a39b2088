/*
 * Runs the same cases for creating, claiming and finalizing transfers against the memory and the
 * Redis registry, then checks the size limits and the defaults of the memory registry alone. The
 * fixture hands the registry a clock and a source of codes that read its own members, so a test
 * steers expiry and collisions by setting them between calls. A case starts with a create, whose
 * code opens the later claim and whose capability is also needed to finalize. Failures are told
 * apart by their exact texts, which both registries must share.
 */
#include "src/coordinator/memory_registry.hpp"

#include "p2p/crypto/peer_id.hpp"
#include "src/coordinator/stored_transfer.hpp"
#include "tests/coordinator/registry_backends.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace moravine {
namespace {

using namespace std::chrono_literals;

const std::string peer = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
const std::vector<std::string> addrs = {"/ip4/127.0.0.1/tcp/4001", "/ip4/1.2.3.4/tcp/1/p2p-circuit"};
// The right length but no hex digits, which shows that only the length is checked.
const std::string digest(64, 'Z');

// A registry (each kind in turn) on a clock the test moves by hand, drawing codes from a
// script when one is given.
class registryTest : public ::testing::TestWithParam<testing::backend> {
protected:
    // Both functions keep a pointer to the fixture and read its members whenever the registry
    // calls them. Those members are declared before made_, so they exist before the registry and
    // outlive it.
    registryTest()
        : made_(
              GetParam(),
              [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); },
              [this]() -> std::string {
                  // Covers the script and the count if codes are drawn on several threads. The
                  // tests set both without the lock, between calls.
                  std::lock_guard lock(mu_);
                  ++draws_;
                  // The lock is already held here, so the fallback must not take it again.
                  if (script_.empty()) return randomFallback();
                  std::string c = script_.front();
                  // A script normally runs dry and the fallback takes over. With repeatLast_ set
                  // its last code stays, and every further draw returns it.
                  if (script_.size() > 1 || !repeatLast_) script_.pop_front();
                  return c;
              }),
          reg_(*made_.transfers) {}

    // Not random: it counts up from 100001, as draws_ has already been raised for this draw. Codes
    // differ as long as a test does not reset draws_.
    std::string randomFallback() { return std::to_string(100000 + draws_); }

    result<transfer> create(std::string name = "file.bin", int64_t size = 10, std::string sha = "",
                            std::string encoding = "", int64_t original = 0) {
        return reg_.create(peer, addrs, name, size, sha, encoding, original);
    }

    // The draws a create makes to reach the third code of its script: one at a time in
    // memory; Redis is sent ten candidates per round trip.
    int drawsForThirdCode() const { return GetParam() == testing::backend::memory ? 3 : 10; }

    // Atomic because the registry may read the clock on the threads of the concurrent claims.
    std::atomic<int64_t> now_{1'700'000'000};
    std::mutex mu_;
    std::deque<std::string> script_;
    bool repeatLast_ = false;
    int draws_ = 0;
    testing::registryUnderTest made_;
    // Refers into made_, so it has to be declared after it.
    registry& reg_;
};

INSTANTIATE_TEST_SUITE_P(Registries, registryTest, testing::bothBackends(), testing::backendName);

// If this ID were malformed, nearly every test here would fail in create. This one names the
// cause.
TEST(RegistryFixture, PeerUsedInTestsIsValid) {
    EXPECT_TRUE(p2p::peerId::fromString(peer));
}

TEST_P(registryTest, CreateFillsTheRecord) {
    // Redis is sent nine fallback codes along with this one, and the first free candidate in order
    // still has to win.
    script_ = {"004217"};
    auto t = create("/home/user/report.pdf", 1234, "", "", 0);
    ASSERT_TRUE(t) << t.err().text();
    EXPECT_EQ(t->Code, "004217");
    EXPECT_EQ(t->PeerID, peer);
    EXPECT_EQ(t->Addresses, addrs);
    EXPECT_EQ(t->Name, "report.pdf");
    EXPECT_EQ(t->Size, 1234);
    EXPECT_EQ(t->SHA256, "");
    EXPECT_EQ(t->Encoding, "identity");
    // An original size of 0 was given with no encoding, so the size itself is stored.
    EXPECT_EQ(t->OriginalSize, 1234);
    EXPECT_FALSE(t->Ready);
    EXPECT_EQ(t->Capability.size(), 64u);
    EXPECT_EQ(t->Capability.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(t->CreatedAt, now_.load());
    EXPECT_EQ(t->ExpiresAt, now_.load() + 1800);
    EXPECT_FALSE(t->Claimed);
}

TEST_P(registryTest, CreateValidationInOrder) {
    struct caseT {
        const char* name;
        std::string peerID;
        std::vector<std::string> addresses;
        std::string fileName;
        int64_t size;
        std::string sha;
        std::string encoding;
        const char* error;  // nullptr: success
    };
    // The checks run in the order metadata, peer ID, digest, encoding. Several rows break more
    // than one of them and expect the error of the earliest: the negative size comes with a bad
    // digest and a bad encoding and still reports missing metadata. Rows without an error show
    // what is accepted, such as an empty file or an address that does not parse.
    std::vector<caseT> cases = {
        {"empty peer", "", addrs, "f", 1, "", "", "missing transfer metadata"},
        {"empty name", peer, addrs, "", 1, "", "", "missing transfer metadata"},
        {"no addresses", peer, {}, "f", 1, "", "", "missing transfer metadata"},
        {"negative size", peer, addrs, "f", -1, "bad", "bad", "missing transfer metadata"},
        {"bad peer", "not-a-peer-id", addrs, "f", 1, "bad", "bad", "invalid peer ID"},
        {"sha 63", peer, addrs, "f", 1, std::string(63, 'a'), "bad", "invalid SHA-256"},
        {"sha 65", peer, addrs, "f", 1, std::string(65, 'a'), "", "invalid SHA-256"},
        {"encoding capitals", peer, addrs, "f", 1, "", "GZIP", "invalid encoding"},
        {"encoding other", peer, addrs, "f", 1, digest, "br", "invalid encoding"},
        {"zero size", peer, addrs, "f", 0, "", "", nullptr},
        {"addresses unchecked", peer, {"not a multiaddr"}, "f", 1, "", "gzip", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = reg_.create(c.peerID, c.addresses, c.fileName, c.size, c.sha, c.encoding, 0);
        if (c.error == nullptr) {
            EXPECT_TRUE(t) << t.err().text();
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.err().text(), c.error);
        }
    }
}

TEST_P(registryTest, DigestAndSizesAsGiven) {
    auto ready = create("f", 5, digest, "gzip", 99);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->SHA256, digest);  // characters are not checked
    // A digest given at creation makes the record ready at once, with no finalize.
    EXPECT_TRUE(ready->Ready);
    EXPECT_EQ(ready->Encoding, "gzip");
    EXPECT_EQ(ready->OriginalSize, 99);

    auto negative = create("f", 5, "", "identity", -5);
    ASSERT_TRUE(negative);
    // Unlike 0, a negative original size is kept as given.
    EXPECT_EQ(negative->OriginalSize, -5);
}

TEST_P(registryTest, NameIsReducedToItsLastElement) {
    // Trailing slashes go first, then everything up to the last slash: a//b/// becomes a//b and
    // then b. A name of slashes alone becomes one slash. Two dots are not resolved, and a
    // backslash is an ordinary character.
    for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
             {"/home/user/report.pdf", "report.pdf"},
             {"docs/", "docs"},
             {"a//b///", "b"},
             {"plain", "plain"},
             {"..", ".."},
             {"a/..", ".."},
             {"/", "/"},
             {"///", "/"},
             {"back\\slash", "back\\slash"},
         }) {
        SCOPED_TRACE(given);
        auto t = create(given);
        ASSERT_TRUE(t) << t.err().text();
        EXPECT_EQ(t->Name, stored);
    }
}

TEST_P(registryTest, CodesCollideUntilAFreeOneIsDrawn) {
    script_ = {"111111"};
    ASSERT_TRUE(create());
    // The first two draws hit the code taken above. In Redis the batch also holds seven free
    // fallback codes, so this checks too that candidates are tried in the order drawn.
    script_ = {"111111", "111111", "222222"};
    // Counts only the draws of the second create.
    draws_ = 0;
    auto t = create();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Code, "222222");
    EXPECT_EQ(draws_, drawsForThirdCode());
}

TEST_P(registryTest, GivesUpAfterOneHundredDraws) {
    script_ = {"333333"};
    ASSERT_TRUE(create());
    repeatLast_ = true;
    // The first create used the script up, so it is filled again. From here on each draw gives the
    // code already taken.
    script_ = {"333333"};
    draws_ = 0;
    auto t = create();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.err().text(), "could not allocate transfer code");
    // One hundred single draws in memory, or ten batches of ten in Redis.
    EXPECT_EQ(draws_, 100);

    // A code frees up when its record expires.
    now_ += 1800;
    // The clock now stands exactly at the old record's expiry. The script still repeats, so
    // success means that same code was free again.
    t = create();
    ASSERT_TRUE(t) << t.err().text();
    EXPECT_EQ(t->Code, "333333");
}

TEST_P(registryTest, ClaimOnceAndFinalizeAfter) {
    auto created = create();
    ASSERT_TRUE(created);
    auto first = reg_.claim(created->Code);
    ASSERT_TRUE(first) << first.err().text();
    EXPECT_TRUE(first->Claimed);
    // The claimer receives the whole record, capability included.
    EXPECT_EQ(first->Capability, created->Capability);

    auto second = reg_.claim(created->Code);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.err().text(), "code has already been claimed");

    // Moves the clock so that a finalize which restarted the record's lifetime would show in the
    // two times below.
    now_ += 100;
    auto fin = reg_.finalize(created->Code, created->Capability, digest, 77);
    ASSERT_TRUE(fin) << fin.err().text();
    EXPECT_EQ(fin->SHA256, digest);
    EXPECT_EQ(fin->Size, 77);
    EXPECT_TRUE(fin->Ready);
    EXPECT_TRUE(fin->Claimed);
    // Only the size is replaced, 10 by 77. The original size stays what it was at creation.
    EXPECT_EQ(fin->OriginalSize, created->OriginalSize);
    EXPECT_EQ(fin->Encoding, created->Encoding);
    EXPECT_EQ(fin->ExpiresAt, created->ExpiresAt);
    EXPECT_EQ(fin->CreatedAt, created->CreatedAt);

    // Finalizing again overwrites.
    auto again = reg_.finalize(created->Code, created->Capability, std::string(64, 'b'), 0);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->SHA256, std::string(64, 'b'));
    // Zero is the smallest size finalize accepts.
    EXPECT_EQ(again->Size, 0);
}

TEST_P(registryTest, FinalizeChecksCapabilityFirst) {
    auto created = create();
    ASSERT_TRUE(created);
    std::string wrong = created->Capability;
    // Changes one character to a different one whatever it was, keeping the length and the
    // alphabet.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    struct caseT {
        const char* name;
        std::string code;
        std::string capability;
        std::string sha;
        int64_t size;
        const char* error;
    };
    // The code is looked up first, then the capability is compared, and the digest and size come
    // last. The wrong capability is sent with a bad digest and size to pin that order. The prefix
    // and the longer capability would pass a comparison that stopped at the shorter length.
    for (const auto& c : std::vector<caseT>{
             {"unknown code", "999999", created->Capability, digest, 1, "code not found or expired"},
             {"any length code", "12", created->Capability, digest, 1, "code not found or expired"},
             {"wrong capability, bad digest", created->Code, wrong, "short", -1, "invalid sender capability"},
             {"prefix of capability", created->Code, created->Capability.substr(0, 63), digest, 1,
              "invalid sender capability"},
             {"longer capability", created->Code, created->Capability + "0", digest, 1,
              "invalid sender capability"},
             {"empty capability", created->Code, "", digest, 1, "invalid sender capability"},
             {"digest 63", created->Code, created->Capability, std::string(63, 'a'), 1,
              "invalid finalized metadata"},
             {"empty digest", created->Code, created->Capability, "", 1, "invalid finalized metadata"},
             {"negative size", created->Code, created->Capability, digest, -1, "invalid finalized metadata"},
         }) {
        SCOPED_TRACE(c.name);
        auto t = reg_.finalize(c.code, c.capability, c.sha, c.size);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.err().text(), c.error);
    }
    // Failed operations changed nothing.
    auto claimed = reg_.claim(created->Code);
    // Success here also shows that no failed finalize marked the record as claimed.
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->SHA256, "");
    EXPECT_FALSE(claimed->Ready);
    EXPECT_EQ(claimed->Size, created->Size);
}

TEST_P(registryTest, ExpiresAtExpiresAtItself) {
    auto created = create();
    ASSERT_TRUE(created);
    // The last second in which the record is still alive.
    now_ = created->ExpiresAt - 1;
    auto fin = reg_.finalize(created->Code, created->Capability, digest, 1);
    ASSERT_TRUE(fin) << fin.err().text();
    // Finalizing this late does not buy more time.
    EXPECT_EQ(fin->ExpiresAt, created->ExpiresAt);
    now_ = created->ExpiresAt;
    // Asked twice because the first call may remove the expired record, and the second must give
    // the same answer when it finds nothing.
    for (int i = 0; i < 2; ++i) {
        auto claim = reg_.claim(created->Code);
        ASSERT_FALSE(claim);
        EXPECT_EQ(claim.err().text(), "code not found or expired");
    }
    auto late = reg_.finalize(created->Code, created->Capability, digest, 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.err().text(), "code not found or expired");
}

TEST_P(registryTest, CopiesAreIndependent) {
    auto created = create();
    ASSERT_TRUE(created);
    transfer copy = *created;
    copy.Name = "changed";
    // If this reached the stored record, the claim below would be refused.
    copy.Claimed = true;
    auto claimed = reg_.claim(created->Code);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->Name, "file.bin");
    EXPECT_TRUE(claimed->Claimed);
    // What create returned is a snapshot, so the later claim does not show in it.
    EXPECT_FALSE(created->Claimed);
}

TEST_P(registryTest, ConcurrentClaimsHaveOneWinner) {
    // A race may not show in one try, so it is run with twenty fresh codes.
    for (int round = 0; round < 20; ++round) {
        auto created = create();
        ASSERT_TRUE(created);
        std::atomic<int> wins{0};
        std::atomic<int> already{0};
        std::vector<std::thread> claimers;
        for (int i = 0; i < 8; ++i) {
            // Capturing by reference is fine because all the threads are joined before the round's
            // variables go away.
            claimers.emplace_back([&] {
                auto t = reg_.claim(created->Code);
                if (t) {
                    ++wins;
                } else if (t.err().text() == "code has already been claimed") {
                    ++already;
                }
            });
        }
        for (auto& t : claimers) t.join();
        EXPECT_EQ(wins, 1);
        // One win and seven refusals account for all eight threads, so none of them met another
        // error.
        EXPECT_EQ(already, 7);
    }
}

TEST_P(registryTest, FieldsAreBounded) {
    const std::string longPeer(129, 'Q');
    struct caseT {
        const char* name;
        std::string peerID;
        std::vector<std::string> addresses;
        std::string fileName;
        const char* error;  // nullptr: success
    };
    // Both sides of each bound: 255 bytes of name, 32 addresses, 1024 bytes per address. The name
    // is measured after it is cut to its last element, so a path of 4002 bytes ending in /f
    // passes. The peer ID of 129 bytes comes with a name that is too long as well, which shows
    // that the peer ID is checked first.
    const std::vector<caseT> cases = {
        {"name of 255 bytes", peer, addrs, std::string(255, 'n'), nullptr},
        {"name of 256 bytes", peer, addrs, std::string(256, 'n'), "invalid transfer metadata"},
        {"name of 1 MiB", peer, addrs, std::string(1 << 20, 'n'), "invalid transfer metadata"},
        {"long path, short last element", peer, addrs, std::string(4000, 'd') + "/f", nullptr},
        {"32 addresses", peer, std::vector<std::string>(32, "/ip4/1.2.3.4/tcp/1"), "f", nullptr},
        {"33 addresses", peer, std::vector<std::string>(33, "/ip4/1.2.3.4/tcp/1"), "f",
         "invalid transfer metadata"},
        {"address of 1024 bytes", peer, {std::string(1024, 'a')}, "f", nullptr},
        {"address of 1025 bytes", peer, {std::string(1025, 'a')}, "f", "invalid transfer metadata"},
        {"peer ID of 129 bytes", longPeer, addrs, std::string(300, 'n'), "invalid peer ID"},
        {"peer ID of 1 MiB", std::string(1 << 20, '1'), addrs, "f", "invalid peer ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = reg_.create(c.peerID, c.addresses, c.fileName, 1, "", "", 0);
        if (c.error == nullptr) {
            EXPECT_TRUE(t) << t.err().text();
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.err().text(), c.error);
        }
    }
}

// A registry with small limits on a clock the test moves.
struct limitedRegistry {
    // The clock function holds a pointer to this object, so it must stay where it was built: the
    // registry in a copy would go on reading the first object's clock.
    explicit limitedRegistry(registryLimits limits)
        : reg([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); }, {},
              limits) {}
    int64_t now = 1'700'000'000;
    memoryRegistry reg;
};

TEST(RegistryLimits, FullRegistryIsBusyUntilRecordsExpire) {
    struct caseT {
        const char* name;
        registryLimits limits;
        size_t fits;
    };
    // Each row puts the other bound out of reach. At 760 bytes a record, three take 2280 and a
    // fourth would make 3040, over the 3000 allowed.
    const caseT cases[] = {
        {"record count", {5, size_t{1} << 30}, 5},
        // Each record of the test counts 760 bytes.
        {"stored bytes", {1000, 3000}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limitedRegistry r(c.limits);
        for (size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(r.reg.create(peer, addrs, "f", 1, "", "", 0));
        EXPECT_EQ(r.reg.size(), c.fits);
        EXPECT_LE(r.reg.storedBytes(), c.limits.maxStoredBytes);
        auto refused = r.reg.create(peer, addrs, "f", 1, "", "", 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.err().text(), "coordinator is busy");
        // Validation still comes first.
        EXPECT_EQ(r.reg.create("", addrs, "f", 1, "", "", 0).err().text(), "missing transfer metadata");

        r.now += 1800;
        EXPECT_TRUE(r.reg.create(peer, addrs, "f", 1, "", "", 0));
        // The create that succeeded first dropped every expired record, leaving only its own.
        EXPECT_EQ(r.reg.size(), 1u);
    }
}

TEST(RegistryLimits, RecordsExpireInOrderOfCreation) {
    limitedRegistry r({});
    std::vector<transfer> created;
    // Five records a minute apart, then the clock walks past each expiry in turn.
    for (int i = 0; i < 5; ++i) {
        auto t = r.reg.create(peer, addrs, "f", 1, "", "", 0);
        ASSERT_TRUE(t);
        created.push_back(*t);
        // Record i therefore expires at the start time plus 60 * i + 1800.
        r.now += 60;
    }
    // Claiming and finalizing leave the expiry where it was.
    ASSERT_TRUE(r.reg.claim(created[0].Code));
    ASSERT_TRUE(r.reg.finalize(created[0].Code, created[0].Capability, digest, 3));
    size_t bytesOfAll = r.reg.storedBytes();
    EXPECT_GT(bytesOfAll, 0u);
    for (size_t i = 0; i < created.size(); ++i) {
        SCOPED_TRACE(i);
        r.now = created[i].ExpiresAt - 1;
        EXPECT_TRUE(r.reg.finalize(created[i].Code, created[i].Capability, digest, 1));
        // At i = 0 all five are counted one second before the expiry, and four once it is reached.
        // The record leaves the count at its own expiry and takes no later one with it.
        EXPECT_EQ(r.reg.size(), created.size() - i);
        r.now = created[i].ExpiresAt;
        EXPECT_EQ(r.reg.claim(created[i].Code).err().text(), "code not found or expired");
        EXPECT_EQ(r.reg.size(), created.size() - i - 1);
        if (i + 1 < created.size()) {
            // The next record has a minute left and must still be found.
            EXPECT_TRUE(r.reg.finalize(created[i + 1].Code, created[i + 1].Capability, digest, 1));
        }
    }
    // The finalizes gave the records digests they did not have at creation. Reaching zero shows
    // that what is subtracted on expiry matches what was added, those changes included.
    EXPECT_EQ(r.reg.storedBytes(), 0u);
}

TEST(Registry, DefaultsUseRandomCodesAndTheSystemClock) {
    memoryRegistry reg;
    auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto t = reg.create(peer, addrs, "f", 1, "", "", 0);
    ASSERT_TRUE(t) << t.err().text();
    EXPECT_EQ(t->Code.size(), 6u);
    // The start was read before the create, so it is a lower bound; the minute above it allows for
    // a slow machine.
    EXPECT_GE(t->CreatedAt, before);
    EXPECT_LE(t->CreatedAt, before + 60);
}

}  // namespace
}  // namespace moravine
