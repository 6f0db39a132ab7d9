// The one value-or-error type. A function that can fail returns its value
// together with the error of its layer (platform::OsError below lib,
// lib::errors::Error above), and the caller cannot drop the pair unseen: the
// type is [[nodiscard]], so an ignored result is a compile warning and a
// deliberate ignore says so with base::Ignore.
//
// A kept result must be looked at too: in a build without NDEBUG, a result
// that holds an error and goes without anyone having asked about it (ok(),
// error(), a structured binding, base::Ignore) aborts the process with a
// message naming the error's type. A move hands the duty to the new result.
// A build with NDEBUG carries no trace of the check.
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

#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>
#endif

namespace base {

#ifndef NDEBUG
namespace internal {

// The compiler's name of this function ("... [with E = lib::errors::Error]"
// or the like), which names E.
template <class E>
const char* ErrorTypeName() {
  return std::source_location::current().function_name();
}

template <class E>
[[noreturn]] void UncheckedError(const E& error) {
  std::string_view type = ErrorTypeName<E>();
  if (const std::size_t at = type.find("E = "); at != std::string_view::npos) {
    type = type.substr(at + 4);
    type = type.substr(0, type.find_first_of(";]"));
  }
  std::fprintf(stderr, "base::Result destroyed holding an unchecked error of type %.*s\n",
               static_cast<int>(type.size()), type.data());
  if constexpr (requires { error.Message(); }) {
    std::fprintf(stderr, "the error: %s\n", error.Message().c_str());
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace internal
#endif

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

#ifndef NDEBUG
  // A copy has a duty of its own; a move takes the other's.
  Result(const Result& other) : value_(other.value_), error_(other.error_) {}
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>)
      : value_(std::move(other.value_)), error_(std::move(other.error_)), checked_(other.checked_) {
    other.checked_ = true;
  }
  Result& operator=(const Result& other) {
    if (this != &other) {
      verify();
      value_ = other.value_;
      error_ = other.error_;
      checked_ = false;
    }
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_assignable_v<T> &&
                                             std::is_nothrow_move_assignable_v<E>) {
    if (this != &other) {
      verify();
      value_ = std::move(other.value_);
      error_ = std::move(other.error_);
      checked_ = std::exchange(other.checked_, true);
    }
    return *this;
  }
  ~Result() { verify(); }
#endif

  // True when there is no error.
  bool ok() const {
    check();
    return !static_cast<bool>(error_);
  }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  const E& error() const& {
    check();
    return error_;
  }
  E&& error() && {
    check();
    return std::move(error_);
  }

  // Structured bindings: auto [value, err] = ...
  template <std::size_t I>
  decltype(auto) get() & {
    if constexpr (I == 0) return (value_); else return (check(), error_);
  }
  template <std::size_t I>
  decltype(auto) get() const& {
    if constexpr (I == 0) return (value_); else return (check(), error_);
  }
  template <std::size_t I>
  decltype(auto) get() && {
    if constexpr (I == 0) return std::move(value_); else return (check(), std::move(error_));
  }

  // Marks the result as looked at without looking (base::Ignore).
  void markChecked() const { check(); }

 private:
#ifndef NDEBUG
  void check() const { checked_ = true; }
  void verify() const {
    if (!checked_ && static_cast<bool>(error_)) internal::UncheckedError(error_);
  }
#else
  void check() const {}
#endif

  T value_{};
  E error_{};
#ifndef NDEBUG
  mutable bool checked_ = false;
#endif
};

// Says, where a result or an error is dropped on purpose, that it is.
template <class R>
void Ignore(R&& r) {
  if constexpr (requires { r.markChecked(); }) r.markChecked();
}

}  // namespace base

template <class T, class E>
struct std::tuple_size<base::Result<T, E>> : std::integral_constant<std::size_t, 2> {};
template <class T, class E>
struct std::tuple_element<0, base::Result<T, E>> { using type = T; };
template <class T, class E>
struct std::tuple_element<1, base::Result<T, E>> { using type = E; };
