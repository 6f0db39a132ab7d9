// UTF-8 checks shared by the reader and the writer. A byte that does not
// begin a well-formed sequence (overlong forms, surrogates and code points
// past U+10FFFF included) counts as one invalid byte, replaced by U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lib::json::detail {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Length (1..4) of the well-formed sequence that starts at text[i], or 0 when
// the byte there starts none. i < text.size().
std::size_t RuneLength(std::string_view text, std::size_t i);

// True when the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// The text with every invalid byte replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace lib::json::detail
