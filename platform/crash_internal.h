// What both implementations of the last-chance handler share: a text built
// in a fixed buffer (nothing is allocated after a fault), and the frames of
// a stack written as module+offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crash_internal {

template <std::size_t N>
class FixedText {
 public:
  FixedText() { text_[0] = '\0'; }
  FixedText& Append(const char* s) {
    for (; s != nullptr && *s != '\0' && size_ + 1 < N; ++s) text_[size_++] = *s;
    text_[size_] = '\0';
    return *this;
  }
  FixedText& AppendHex(std::uintptr_t value, int min_digits = 1) {
    char digits[2 * sizeof(value)];
    int n = 0;
    do {
      digits[n++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0 && n < static_cast<int>(sizeof digits));
    while (n < min_digits && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
    char reversed[sizeof digits + 1];
    for (int i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
    reversed[n] = '\0';
    return Append(reversed);
  }
  FixedText& AppendDecimal(unsigned value, int min_digits) {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 10);
    while (n < min_digits && n < 10) digits[n++] = '0';
    char reversed[12];
    for (int i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
    reversed[n] = '\0';
    return Append(reversed);
  }
  void Clear() {
    size_ = 0;
    text_[0] = '\0';
  }
  const char* c_str() const { return text_; }
  std::size_t size() const { return size_; }

 private:
  char text_[N];
  std::size_t size_ = 0;
};

// The base name of a module path ('/' and '\\' both separate).
inline const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

}  // namespace platform::crash_internal
