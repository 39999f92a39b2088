/*
 * Compares a sender's answer with the transfer record through two checks of different strictness,
 * senderMatchesRecord and senderAgreesWithClaim. Each row starts from an answer and a record that
 * agree, changes one or both and states the verdict. The last test covers the fallbacks for an
 * encoding or original size the sender left out.
 */
#include "src/transfer/sender_metadata.hpp"

#include <gtest/gtest.h>

namespace moravine {
namespace {

const std::string digestA(64, 'a');
const std::string digestB(64, 'b');

// The coordinator's record of a finished identity transfer of 1000 bytes.
transfer readyRecord() {
    transfer t;
    t.Code = "123456";
    t.Name = "a.bin";
    t.Size = 1000;
    t.SHA256 = digestA;
    t.Encoding = "identity";
    t.OriginalSize = 1000;
    // Ready makes the recorded size and digest binding. Rows about an upload still running switch
    // it off again.
    t.Ready = true;
    return t;
}

// An agent's answer for that record.
wire::streamResponse agentAnswer() {
    // These values mirror readyRecord, so an untouched pair matches and a row fails only through
    // what it changes.
    wire::streamResponse r;
    r.OK = true;
    r.Name = "a.bin";
    r.Size = 1000;
    r.SHA256 = digestA;
    r.Encoding = "identity";
    r.OriginalSize = 1000;
    return r;
}

TEST(SenderMetadata, AnswersAreCheckedAgainstTheClaimedRecord) {
    struct {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so the table can hold the
        // edits and apply them to fresh objects for each row.
        void (*answer)(wire::streamResponse&);
        void (*record)(transfer&);
        bool matches;
    } cases[] = {
        {"agent, all as recorded", [](wire::streamResponse&) {}, [](transfer&) {}, true},
        {"terminal sender: encoding and original size left out",
         [](wire::streamResponse& r) {
             // The missing encoding is read as identity and the missing original size as the plain
             // size of 1000, so both still fit the record.
             r.Encoding.clear();
             r.OriginalSize = 0;
         },
         [](transfer&) {}, true},
        {"another name", [](wire::streamResponse& r) { r.Name = "b.bin"; }, [](transfer&) {}, false},
        {"another encoding", [](wire::streamResponse& r) { r.Encoding = "gzip"; }, [](transfer&) {}, false},
        {"another original size", [](wire::streamResponse& r) { r.OriginalSize = 999; }, [](transfer&) {},
         false},
        {"original size left out with gzip",
         [](wire::streamResponse& r) {
             // With gzip there is no such fallback: the original size stays 0 and disagrees with
             // the recorded 1000.
             r.Encoding = "gzip";
             r.OriginalSize = 0;
         },
         [](transfer& t) { t.Encoding = "gzip"; }, false},
        {"another size once ready", [](wire::streamResponse& r) { r.Size = 999; }, [](transfer&) {}, false},
        {"another digest once ready", [](wire::streamResponse& r) { r.SHA256 = digestB; }, [](transfer&) {},
         false},
        {"no digest yet in the answer once ready", [](wire::streamResponse& r) { r.SHA256.clear(); },
         [](transfer&) {}, false},
        {"not ready: size and digest from the sender alone",
         [](wire::streamResponse& r) {
             // 1200 against a recorded 1000 passes because the record is not ready and names no
             // digest.
             r.Size = 1200;
             r.SHA256.clear();
         },
         [](transfer& t) {
             t.Ready = false;
             t.SHA256.clear();
         },
         true},
        {"a plain body of negative size", [](wire::streamResponse& r) { r.Size = -1; },
         [](transfer& t) { t.Ready = false; }, false},
        {"a chunked body of negative size",
         [](wire::streamResponse& r) {
             // A size of -1 is accepted for a chunked body while the record is open; the plain
             // body in the row before is refused for it.
             r.Size = -1;
             r.Streaming = true;
         },
         [](transfer& t) { t.Ready = false; }, true},
        {"a chunked body's size still counts once ready",
         [](wire::streamResponse& r) {
             // The same answer fails against the ready record, since -1 is then compared with
             // 1000.
             r.Size = -1;
             r.Streaming = true;
         },
         [](transfer&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::streamResponse answer = agentAnswer();
        transfer record = readyRecord();
        c.answer(answer);
        c.record(record);
        EXPECT_EQ(senderMatchesRecord(answer, record), c.matches);
    }
}

// This check is looser on two points: it ignores the name, and it skips the size of a chunked body
// even when the record is ready.
TEST(SenderMetadata, TheTerminalReceiverChecksSizeAndDigestOnceTheRecordIsFinal) {
    struct {
        const char* name;
        void (*answer)(wire::streamResponse&);
        void (*record)(transfer&);
        bool agrees;
    } cases[] = {
        {"all as recorded", [](wire::streamResponse&) {}, [](transfer&) {}, true},
        {"another name: not the terminal's concern", [](wire::streamResponse& r) { r.Name = "b.bin"; },
         [](transfer&) {}, true},
        {"another size once ready", [](wire::streamResponse& r) { r.Size = 999; }, [](transfer&) {}, false},
        {"another digest once ready", [](wire::streamResponse& r) { r.SHA256 = digestB; }, [](transfer&) {},
         false},
        {"a digest in the record without the ready flag binds",
         [](wire::streamResponse& r) { r.SHA256 = digestB; }, [](transfer& t) { t.Ready = false; }, false},
        {"claimed while uploading: the sender's size and digest alone",
         [](wire::streamResponse& r) {
             r.Size = 1200;
             r.SHA256.clear();
         },
         [](transfer& t) {
             // Both edits are needed. As the row before shows, a digest left in the record binds
             // even without the ready flag.
             t.Ready = false;
             t.SHA256.clear();
         },
         true},
        {"a chunked body's size is not compared",
         [](wire::streamResponse& r) {
             r.Size = 0;
             r.Streaming = true;
         },
         [](transfer&) {}, true},
        {"a plain body of negative size", [](wire::streamResponse& r) { r.Size = -1; },
         [](transfer& t) {
             // Nothing in this record binds any more, so the negative size alone causes the
             // refusal.
             t.Ready = false;
             t.SHA256.clear();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::streamResponse answer = agentAnswer();
        transfer record = readyRecord();
        c.answer(answer);
        c.record(record);
        EXPECT_EQ(senderAgreesWithClaim(answer, record), c.agrees);
    }
}

TEST(SenderMetadata, WhatAnAbsentMemberMeans) {
    wire::streamResponse r;
    r.Size = 42;
    EXPECT_EQ(announcedEncoding(r), "identity");
    EXPECT_EQ(announcedOriginalSize(r), 42);
    // Changing only the encoding drops the derived original size from 42 to 0. The explicit 100
    // set afterwards is then taken as it stands.
    r.Encoding = "gzip";
    EXPECT_EQ(announcedOriginalSize(r), 0) << "a compressed body's size says nothing about its content";
    r.OriginalSize = 100;
    EXPECT_EQ(announcedOriginalSize(r), 100);
}

}  // namespace
}  // namespace moravine
