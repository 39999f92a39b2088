/*
 * Appends metric families to one text buffer: family() writes the header lines and sample() adds
 * value lines beneath them. counter() and gauge() join the two for a family with a single
 * unlabelled sample. The object does not remember which family is open, so the caller keeps the
 * order and repeats the name.
 */
#include "src/metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace moravine::metrics {

namespace {

// HELP text escapes backslash and line feed; label values the double quote as well.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
    // A raw line feed would end the metric line early, and a raw quote would end the label value.
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

}  // namespace

void exposition::family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    appendEscaped(text_, help, false);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

// Writes a sample up to and including the blank before its value: name x with label a set to b
// gives x{a="b"}, and without labels the braces are left out.
void exposition::sampleStart(std::string_view name, const labels& labelPairs) {
    text_ += name;
    if (labelPairs.empty()) {
        text_ += ' ';
        return;
    }
    text_ += '{';
    bool first = true;
    for (const auto& [label, value] : labelPairs) {
        if (!first) text_ += ',';
        first = false;
        text_ += label;
        text_ += "=\"";
        appendEscaped(text_, value, true);
        text_ += '"';
    }
    text_ += "} ";
}

void exposition::sample(std::string_view name, const labels& labelPairs, uint64_t value) {
    sampleStart(name, labelPairs);
    // Formatted as an integer, so counts above 2^53 keep every digit, which a double could not
    // promise.
    text_ += fmt::format("{}\n", value);
}

void exposition::sample(std::string_view name, const labels& labelPairs, double value) {
    sampleStart(name, labelPairs);
    // The format spells these values NaN, +Inf and -Inf, whereas fmt would print nan and inf.
    if (std::isnan(value)) {
        text_ += "NaN\n";
    } else if (std::isinf(value)) {
        text_ += value > 0 ? "+Inf\n" : "-Inf\n";
    } else {
        // The shortest text that reads back as the same double.
        text_ += fmt::format("{}\n", value);
    }
}

void exposition::counter(std::string_view name, std::string_view help, uint64_t value) {
    family(name, "counter", help);
    sample(name, {}, value);
}

void exposition::gauge(std::string_view name, std::string_view help, double value) {
    family(name, "gauge", help);
    sample(name, {}, value);
}

}  // namespace moravine::metrics
