// The stack's log switches: off by default and nothing formatted while off; each subsystem
// on its own; the line's form.

#include "p2p/core/log.hpp"
#include "tests/p2p/core/log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace p2p {
namespace {

using namespace p2p::testing;

// Counts how often it is formatted.
struct probe {
    // A pointer lets every copy of the probe count into the test's own variable, and lets the
    // const format method increment it.
    int* formatted;
};

}  // namespace
}  // namespace p2p

// A specialization of fmt::formatter can't be declared inside p2p, so both namespaces are closed
// before it and reopened after. Parsing of the format spec is inherited from the string_view
// formatter.
template <>
struct fmt::formatter<p2p::probe> : fmt::formatter<std::string_view> {
    auto format(const p2p::probe& p, format_context& ctx) const {
        ++*p.formatted;
        return fmt::formatter<std::string_view>::format("probe", ctx);
    }
};

namespace p2p {
namespace {

TEST(Log, OffByDefaultAndNothingIsFormattedWhileOff) {
    // This variable doesn't hide the namespace of the same name, because lookup before :: ignores
    // variables.
    logCapture log;
    int formatted = 0;
    int evaluated = 0;
    for (size_t i = 0; i < log::subsystemCount; ++i)
        EXPECT_FALSE(log::logEnabled(static_cast<log::subsystem>(i))) << i;
    // The increment shows that a disabled subsystem skips even the evaluation of its arguments,
    // which a plain function call could not do.
    P2P_LOG(relay, "{} {}", probe{&formatted}, ++evaluated);
    P2P_LOG(transport, "{}", probe{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Log, EachSubsystemIsSwitchedOnItsOwnAndNamedOnItsLines) {
    logCapture log;
    int formatted = 0;
    log::enable(log::subsystem::holepunch);
    P2P_LOG(holepunch, "attempt {} to {}", 1, probe{&formatted});
    P2P_LOG(relay, "not written {}", probe{&formatted});
    log::enable(log::subsystem::holepunch, false);
    P2P_LOG(holepunch, "not written either");
    // Only the first line was formatted: relay was never on, and holepunch was off again by its
    // second line.
    EXPECT_EQ(formatted, 1);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                                                      "p2p\\.holepunch attempt 1 to probe\n")))
        << lines[0];

    log::enableAll(true);
    for (size_t i = 0; i < log::subsystemCount; ++i) {
        auto s = static_cast<log::subsystem>(i);
        EXPECT_TRUE(log::logEnabled(s));
        log::write(s, "x");
    }
    lines = log.lines();
    // The holepunch line from above is still captured, so the loop's lines start at index 1, in
    // subsystem order.
    ASSERT_EQ(lines.size(), 1 + log::subsystemCount);
    for (size_t i = 0; i < log::subsystemCount; ++i) {
        std::string name(log::nameOf(static_cast<log::subsystem>(i)));
        EXPECT_NE(lines[1 + i].find(" p2p." + name + " x\n"), std::string::npos) << lines[1 + i];
    }
}

}  // namespace
}  // namespace p2p
