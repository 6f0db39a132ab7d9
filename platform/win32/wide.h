// UTF-8 <-> UTF-16 at the Win32 boundary: everything above platform/ speaks
// UTF-8, the wide Win32 functions UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

// Invalid UTF-8 becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view text);
// `text` in the narrow code page `code_page` (CP_UTF8, CP_ACP: the ANSI
// names that the C runtime's open() takes); a character the code page
// cannot hold becomes its default character.
std::string WideToCodePage(std::wstring_view text, unsigned code_page);

}  // namespace platform::win32
