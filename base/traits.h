// Type tests for the standard containers that the formatter and the JSON
// codec tell apart when they walk a value: IsVector<T>::value and so on.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace base {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// Any std::map, whatever its key.
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace base
