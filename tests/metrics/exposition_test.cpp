// The Prometheus text writer: families, labels and the escaping the format requires.

#include "src/metrics/exposition.hpp"
#include "src/metrics/process_stats.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace moravine::metrics {
namespace {

// Each case fills a new writer and compares the whole text, so a stray line or a missing final
// newline fails. The counter value is 2^64 - 1, which a double cannot hold exactly, so it must
// stay an integer all the way to the text.
TEST(MetricsExposition, WritesFamiliesSamplesAndEscapes) {
    struct testCase {
        const char* name;
        void (*write)(exposition&);
        std::string text;
    } cases[] = {
        {"counter", [](exposition& e) { e.counter("a_total", "Things.", 18446744073709551615ull); },
         "# HELP a_total Things.\n# TYPE a_total counter\na_total 18446744073709551615\n"},
        {"gauge", [](exposition& e) { e.gauge("b_bytes", "Size.", 1536); },
         "# HELP b_bytes Size.\n# TYPE b_bytes gauge\nb_bytes 1536\n"},
        {"fraction", [](exposition& e) { e.gauge("c_seconds", "Time.", 0.25); },
         "# HELP c_seconds Time.\n# TYPE c_seconds gauge\nc_seconds 0.25\n"},
        {"not a number", [](exposition& e) { e.gauge("d", "D.", std::numeric_limits<double>::quiet_NaN()); },
         "# HELP d D.\n# TYPE d gauge\nd NaN\n"},
        {"labels",
         [](exposition& e) {
             // counter and gauge produce the header and one unlabelled sample in a single call;
             // with labels, family comes first for the header and sample adds a line under it.
             e.family("e_total", "counter", "E.");
             e.sample("e_total", {{"route", "claim"}, {"status", "4xx"}}, uint64_t{3});
         },
         "# HELP e_total E.\n# TYPE e_total counter\ne_total{route=\"claim\",status=\"4xx\"} 3\n"},
        {"escaped label value",
         [](exposition& e) {
             e.family("f", "gauge", "F.");
             // Inside a label value the quote, backslash and newline are all escaped; in the help
             // text of the next case quotes stay as they are.
             e.sample("f", {{"x", "a\"b\\c\nd"}}, uint64_t{1});
         },
         "# HELP f F.\n# TYPE f gauge\nf{x=\"a\\\"b\\\\c\\nd\"} 1\n"},
        {"escaped help", [](exposition& e) { e.gauge("g", "back\\slash \"quoted\"\nnext", 1); },
         "# HELP g back\\\\slash \"quoted\"\\nnext\n# TYPE g gauge\ng 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exposition e;
        c.write(e);
        EXPECT_EQ(e.text(), c.text);
    }
}

TEST(MetricsExposition, ProcessStatsAreThisProcesssOwn) {
    const processStats stats = readProcessStats();
    // Each figure may be absent and the checks below dereference them, so a missing one has to end
    // the test here.
    ASSERT_TRUE(stats.residentBytes && stats.openFiles && stats.threads && stats.cpuSeconds);
    EXPECT_GT(*stats.residentBytes, 1u << 20);
    // Standard input, output and error at least.
    EXPECT_GE(*stats.openFiles, 3u);
    EXPECT_GE(*stats.threads, 1u);
    exposition e;
    writeProcessStats(e, stats);
    // The value changes from run to run, so the match ends at the space after the name.
    EXPECT_NE(e.text().find("# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes "),
              std::string::npos);
    EXPECT_NE(e.text().find("# TYPE process_threads gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace moravine::metrics
