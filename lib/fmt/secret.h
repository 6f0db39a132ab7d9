// A text that must never be printed: under every verb it prints the mask.
#pragma once

#include <string>
#include <utility>

#include "lib/fmt/fmt.h"

namespace lib::fmt {

inline constexpr std::string_view kMask = "********";

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The text itself, for the one place that must send it.
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool operator==(const Secret&) const = default;

  // An empty secret prints as nothing, any other as the mask.
  void Format(State& s) const { s.Pad(value_.empty() ? std::string_view() : kMask); }

 private:
  std::string value_;
};

}  // namespace lib::fmt
