#pragma once
// Writes metrics in the Prometheus text exposition format, version 0.0.4: for each family a
// "# HELP" and a "# TYPE" line, then its samples, one a line:
//
//   # HELP moravine_transfers_created_total Transfers created.
//   # TYPE moravine_transfers_created_total counter
//   moravine_transfers_created_total 12
//
// Names and label names are the caller's constants and must already follow the format's rules;
// help texts and label values are escaped here. Each family's samples follow its own TYPE line.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moravine::metrics {

// The Content-Type of a scrape's answer.
inline constexpr std::string_view contentType = "text/plain; version=0.0.4; charset=utf-8";

using labels = std::vector<std::pair<std::string_view, std::string_view>>;

class exposition {
public:
    // Opens a family; `type` is "counter", "gauge" or "untyped".
    void family(std::string_view name, std::string_view type, std::string_view help);
    // One sample of the family opened last; `name` is that family's name.
    void sample(std::string_view name, const labels& labelPairs, double value);
    void sample(std::string_view name, const labels& labelPairs, uint64_t value);

    // A family with its one sample, for the common case.
    void counter(std::string_view name, std::string_view help, uint64_t value);
    void gauge(std::string_view name, std::string_view help, double value);

    const std::string& text() const { return text_; }

private:
    void sampleStart(std::string_view name, const labels& labelPairs);

    std::string text_;
};

}  // namespace moravine::metrics
