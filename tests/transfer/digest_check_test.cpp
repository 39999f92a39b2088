/*
 * Checks when a received body's digest counts as verified. The first table hands digestVerified
 * its four witnesses directly; the second lets streamWitnesses build them from the closing
 * message, the response and the transfer record, which shows when a record has a say at all.
 */
#include "src/transfer/digest_check.hpp"

#include <gtest/gtest.h>

namespace moravine {
namespace {

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// The witnesses stand in the order computed digest, closing word, announcement, record. An empty
// announcement is silent, but an empty string from the record is a mismatch; only nullopt keeps
// the record out.
TEST(DigestCheck, TheClosingWordMustAgreeAndTheOthersWhenTheySaySomething) {
    struct {
        const char* name;
        digestWitnesses witnesses;
        bool verified;
    } cases[] = {
        {"all four agree", {digestA, digestA, digestA, digestA}, true},
        {"nothing announced, no record yet", {digestA, digestA, "", std::nullopt}, true},
        {"closing word differs", {digestA, digestB, digestA, digestA}, false},
        {"closing word missing", {digestA, "", digestA, digestA}, false},
        {"closing word cut short, computed alike", {"abc", "abc", "", std::nullopt}, false},
        {"announcement differs", {digestA, digestA, digestB, std::nullopt}, false},
        {"record differs", {digestA, digestA, "", digestB}, false},
        {"record binds with an empty digest", {digestA, digestA, "", std::string()}, false},
        {"closing word upper case", {digestA, std::string(64, 'A'), "", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digestVerified(c.witnesses), c.verified);
    }
}

// The record stays silent only while it is neither ready nor carries a digest. Once ready, even
// its empty digest binds and fails the check.
TEST(DigestCheck, TheRecordBindsOnceReadyOrOnceItNamesADigest) {
    wire::streamComplete complete;
    complete.SHA256 = digestA;
    wire::streamResponse response;
    struct {
        const char* name;
        bool ready;
        std::string sha256;
        bool verified;
    } cases[] = {
        {"claimed before the finalization", false, "", true},
        {"ready with the same digest", true, digestA, true},
        {"ready with another digest", true, digestB, false},
        {"ready without a digest", true, "", false},
        {"a digest without the ready flag", false, digestB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transfer record;
        record.Ready = c.ready;
        record.SHA256 = c.sha256;
        // The response carries no digest during the loop, so the record alone decides each row.
        EXPECT_EQ(digestVerified(streamWitnesses(digestA, complete, response, record)), c.verified);
    }
    transfer record;
    response.SHA256 = digestB;
    EXPECT_FALSE(digestVerified(streamWitnesses(digestA, complete, response, record)))
        << "the sender's own announcement binds too";
}

}  // namespace
}  // namespace moravine
