/*
 * Prepares the base URL for route paths and turns a refused reply into one line of error text.
 */
#include "src/coordinator/client.hpp"

namespace moravine {

std::string coordinatorBase(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

error coordinatorRefusal(int status, std::string_view reason, byteReader& body) {
    std::string text = http::readUpTo(body, maxCoordinatorReplyBytes);
    json::detail::parsed decoded;
    // parseFirst returns an error, so "!" means it parsed. Anything else, including text cut at
    // the limit, falls through to a line such as "coordinator returned 404 Not Found".
    if (!decoded.parseFirst(text) && decoded.value().is_object()) {
        const auto& object = decoded.value().get_object();
        auto it = object.find("error");
        if (it != object.end() && it->value().is_string() && !it->value().get_string().empty()) {
            return error(std::string(it->value().get_string()));
        }
    }
    std::string line = std::to_string(status);
    if (!reason.empty()) line += " " + std::string(reason);
    return error("coordinator returned " + line);
}

}  // namespace moravine
