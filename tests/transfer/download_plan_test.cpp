/*
 * Pins down how planDownload turns the shape of a body, the wish for stored bytes and the kind of
 * sink into a plan. Each row compares four answers: whether to decode, whether to declare gzip,
 * which length to announce and how many bytes to take from the wire.
 */
#include "src/transfer/download_plan.hpp"

#include <gtest/gtest.h>

namespace moravine {
namespace {

TEST(DownloadPlan, EachShapeOfBodyIsHandedOnItsOwnWay) {
    const std::optional<int64_t> none;
    struct {
        const char* name;
        // The members are chunked, gzip, size on the wire and original size. A plain gzip body of
        // {false, true, 400, 1000} that gets decoded is therefore announced as 1000 bytes but read
        // from the wire as 400.
        bodyShape shape;
        bool stored;
        bodySink sink;
        // An absent length differs from a length of 0. Chunked rows carry zeros as sizes and
        // expect none for both numbers, while the empty plain body expects a real 0 for both.
        downloadPlan expected;
    } cases[] = {
        {"plain identity to a browser",
         {false, false, 1000, 1000},
         false,
         bodySink::browser,
         {false, false, 1000, 1000}},
        {"plain identity, stored bytes asked for: the same",
         {false, false, 1000, 1000},
         true,
         bodySink::browser,
         {false, false, 1000, 1000}},
        {"plain gzip decoded for a browser: told the original size",
         {false, true, 400, 1000},
         false,
         bodySink::browser,
         {true, false, 1000, 400}},
        {"plain gzip stored: the browser decodes it, no length",
         {false, true, 400, 1000},
         true,
         bodySink::browser,
         {false, true, none, 400}},
        {"own compressed upload still arriving: decoded, no length",
         {false, true, none, 1000},
         false,
         bodySink::browser,
         {true, false, none, none}},
        {"own compressed upload, stored bytes",
         {false, true, none, 1000},
         true,
         bodySink::browser,
         {false, true, none, none}},
        {"chunked gzip to a browser: decoded even when stored bytes are asked for",
         {true, true, 0, 0},
         true,
         bodySink::browser,
         {true, false, none, none}},
        {"chunked identity to a browser",
         {true, false, 0, 0},
         false,
         bodySink::browser,
         {false, false, none, none}},
        {"chunked gzip into a file, stored bytes kept",
         {true, true, 0, 0},
         true,
         bodySink::file,
         {false, false, none, none}},
        {"chunked gzip into a file, decoded",
         {true, true, 0, 0},
         false,
         bodySink::file,
         {true, false, none, none}},
        {"plain gzip into a file, stored bytes kept",
         {false, true, 400, 1000},
         true,
         bodySink::file,
         {false, true, none, 400}},
        {"empty plain body", {false, false, 0, 0}, false, bodySink::browser, {false, false, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink matters for chunked gzip with stored bytes asked for: a browser still gets it
        // decoded, a file gets it untouched.
        const downloadPlan got = planDownload(c.shape, c.stored, c.sink);
        EXPECT_EQ(got.decode, c.expected.decode);
        EXPECT_EQ(got.contentEncodingGzip, c.expected.contentEncodingGzip);
        EXPECT_EQ(got.contentLength, c.expected.contentLength);
        EXPECT_EQ(got.wireLimit, c.expected.wireLimit);
    }
}

}  // namespace
}  // namespace moravine
