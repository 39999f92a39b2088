#pragma once
// The launcher's control page: one self-contained HTML document (no outside resources) that
// polls "/status" every second and drives "/run", "/stop" and "/clear-cache".

#include <string_view>

namespace moravine {

std::string_view controlPageHTML();

}  // namespace moravine
