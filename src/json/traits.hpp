#pragma once
// Which C++ containers map to JSON arrays and objects, for the writer and the reader.

#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace moravine::json::detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct isStringMap : std::false_type {};
template <class V, class C, class A>
struct isStringMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace moravine::json::detail
