#include "src/util/flags.hpp"

#include "src/util/quote.hpp"

#include <algorithm>
#include <charconv>
#include <iostream>

namespace moravine {

namespace {

bool parseBool(const std::string& text, bool& out) {
    static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* y : yes)
        if (text == y) return out = true, true;
    for (const char* n : no)
        if (text == n) return out = false, true;
    return false;
}

}  // namespace

flagSet::flagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void flagSet::stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage) {
    *target = defaultValue;
    flags_.push_back({std::move(name), std::move(usage), quoteText(defaultValue), "string", false,
                      [target](const std::string& v) { return *target = v, true; }});
}

void flagSet::boolVar(bool* target, std::string name, bool defaultValue, std::string usage) {
    *target = defaultValue;
    flags_.push_back({std::move(name), std::move(usage), defaultValue ? "true" : "false", "", true,
                      [target](const std::string& v) { return parseBool(v, *target); }});
}

void flagSet::int64Var(int64_t* target, std::string name, int64_t defaultValue, std::string usage) {
    *target = defaultValue;
    flags_.push_back({std::move(name), std::move(usage), std::to_string(defaultValue), "int", false,
                      [target](const std::string& v) {
                          int64_t parsed = 0;
                          auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
                          if (ec != std::errc() || end != v.data() + v.size()) return false;
                          *target = parsed;
                          return true;
                      }});
}

void flagSet::stringListVar(std::vector<std::string>* target, std::string name, std::string usage) {
    target->clear();
    flags_.push_back({std::move(name), std::move(usage), quoteText(""), "string", false,
                      [target](const std::string& v) { return target->push_back(v), true; }});
}

const flagSet::flag* flagSet::find(const std::string& name) const {
    for (const auto& f : flags_)
        if (f.name == name) return &f;
    return nullptr;
}

error flagSet::fail(const std::string& message) {
    *out_ << message << "\n";
    printUsage(*out_);
    return error(message);
}

error flagSet::parse(const std::vector<std::string>& arguments) {
    rest_.clear();
    size_t i = 0;
    while (i < arguments.size()) {
        const std::string& word = arguments[i];
        if (word.size() < 2 || word[0] != '-') break;  // "" , "-" and plain words end the flags
        size_t dashes = word[1] == '-' ? 2 : 1;
        if (dashes == 2 && word.size() == 2) {  // "--" ends the flags and is consumed
            ++i;
            break;
        }
        std::string body = word.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + word);
        ++i;

        std::string name = body;
        std::string value;
        bool hasValue = false;
        if (auto eq = body.find('='); eq != std::string::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
            hasValue = true;
        }

        const flag* f = find(name);
        if (!f) {
            if (name == "help" || name == "h") {
                printUsage(*out_);
                return error("flag: help requested");
            }
            return fail("flag provided but not defined: -" + name);
        }
        if (f->isBool) {
            if (!hasValue) value = "true";
            if (!f->set(value))
                return fail("invalid boolean value " + quoteText(value) + " for -" + name + ": parse error");
            continue;
        }
        if (!hasValue) {
            if (i >= arguments.size()) return fail("flag needs an argument: -" + name);
            value = arguments[i++];
        }
        if (!f->set(value))
            return fail("invalid value " + quoteText(value) + " for flag -" + name + ": parse error");
    }
    rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
    return {};
}

void flagSet::printUsage(std::ostream& out) const {
    out << "Usage of " << name_ << ":\n";
    std::vector<const flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    for (const flag* f : sorted) {
        out << "  -" << f->name;
        if (!f->typeName.empty()) out << " " << f->typeName;
        out << "\n    \t" << f->usage;
        bool zero = f->isBool ? f->defaultText == "false"
                              : (f->typeName == "string" ? f->defaultText == "\"\"" : f->defaultText == "0");
        if (!zero) out << " (default " << f->defaultText << ")";
        out << "\n";
    }
}

}  // namespace moravine
