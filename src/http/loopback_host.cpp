/*
 * Decides whether a Host value names this machine by splitting it into name and port and comparing
 * the whole name, so "localhost.example" does not pass.
 */
#include "src/http/loopback_host.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace moravine::http {

namespace {

// One to five decimal digits. Empty text fails, which refuses "localhost:".
bool isPort(std::string_view text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    std::string_view name = host;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        // "[::1]:8080" gives the name "::1" and the rest ":8080". IPv6 needs its brackets: a bare
        // "::1" splits at its first colon into an empty name and is refused.
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
        if (name != "::1") return false;
    } else {
        size_t colon = host.find(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            rest = host.substr(colon);
        }
        if (name != "127.0.0.1" && !boost::algorithm::iequals(name, "localhost")) return false;
    }
    return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
}

}  // namespace moravine::http
