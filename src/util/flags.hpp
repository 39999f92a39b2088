#pragma once
// Command-line flags for the modes, with the semantics the modes document: one or two
// leading dashes; the value after "=" or as the next argument (booleans take only the
// "=" form); "--" ends the flags; parsing stops at the first word that is not a flag and
// leaves it and the rest in args(). An undefined flag, a bad value or -h/-help prints the
// parser's message and the flag list to standard error and comes back as an error.

#include "src/util/error.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace moravine {

class flagSet {
public:
    explicit flagSet(std::string name);

    void stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage);
    void boolVar(bool* target, std::string name, bool defaultValue, std::string usage);
    void int64Var(int64_t* target, std::string name, int64_t defaultValue, std::string usage);
    // A flag that may be given several times; each value is appended in order.
    void stringListVar(std::vector<std::string>* target, std::string name, std::string usage);

    // Parses the arguments that follow the mode word. The targets hold their defaults
    // until a flag sets them.
    error parse(const std::vector<std::string>& arguments);

    // The words from the first non-flag word on.
    const std::vector<std::string>& args() const { return rest_; }

    // "Usage of NAME:" and the flag list, sorted by name.
    void printUsage(std::ostream& out) const;

    // Where messages go; standard error unless a test redirects it.
    void setOutput(std::ostream* out) { out_ = out; }

private:
    struct flag {
        std::string name;
        std::string usage;
        std::string defaultText;
        std::string typeName;  // "string", "int", "" for booleans
        bool isBool = false;
        std::function<bool(const std::string&)> set;  // false: the value is malformed
    };

    const flag* find(const std::string& name) const;
    error fail(const std::string& message);

    std::string name_;
    std::vector<flag> flags_;
    std::vector<std::string> rest_;
    std::ostream* out_;
};

}  // namespace moravine
