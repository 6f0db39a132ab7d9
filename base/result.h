// The one value-or-error type. A function that can fail returns its value
// together with the error of its layer (platform::OsError below lib,
// lib::errors::Error above), and the caller cannot drop the pair unseen: the
// type is [[nodiscard]], so an ignored result is a compile warning and a
// deliberate ignore says so with base::Ignore.
//
// The value is meaningful when there is no error; a few operations hand back
// what they got as far as the failure (a partial parse), which the function's
// comment says. Both read as `auto [value, err] = f();` or through the named
// accessors.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace base {

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result() = default;
  // Success.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // Failure; the value is T's default.
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  // A value with an error: what was done as far as the failure.
  Result(T value, E error) : value_(std::move(value)), error_(std::move(error)) {}

  // True when there is no error.
  bool ok() const { return !static_cast<bool>(error_); }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

  // Structured bindings: auto [value, err] = ...
  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0) return (value_); else return (error_);
  }
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0) return (value_); else return (error_);
  }
  template <std::size_t I>
  decltype(auto) get() && {
    if constexpr (I == 0) return std::move(value_); else return std::move(error_);
  }

 private:
  T value_{};
  E error_{};
};

// Says, where a result or an error is dropped on purpose, that it is.
template <class R>
void Ignore(R&&) {}

}  // namespace base

template <class T, class E>
struct std::tuple_size<base::Result<T, E>> : std::integral_constant<std::size_t, 2> {};
template <class T, class E>
struct std::tuple_element<0, base::Result<T, E>> { using type = T; };
template <class T, class E>
struct std::tuple_element<1, base::Result<T, E>> { using type = E; };
