// What both implementations of the last-chance handler share: a text built
// in a fixed buffer (nothing is allocated after a fault), the frames of a
// stack written as module+offset, the text of a build identity, the
// deadline, and the command line of the dump writer (Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // Two lower-case hexadecimal digits for each byte, in order.
  FixedText& AppendBytes(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const char pair[3] = {"0123456789abcdef"[bytes[i] >> 4], "0123456789abcdef"[bytes[i] & 0xF], '\0'};
      Append(pair);
    }
    return *this;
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

// Everything after a fault, the report and the minidump included, ends
// within this many milliseconds of it.
constexpr std::uint32_t kDeadlineMs = 30 * 1000;

// What is left of the deadline at `now_ms`, for a fault at `fault_ms`
// (millisecond ticks that wrap around at 2^32); 0 once it has passed.
inline std::uint32_t TimeLeftMs(std::uint32_t fault_ms, std::uint32_t now_ms) {
  const std::uint32_t elapsed = now_ms - fault_ms;  // modulo 2^32: right across a wrap
  return elapsed >= kDeadlineMs ? 0 : kDeadlineMs - elapsed;
}

// The build identity of a PE image from the GUID of its CodeView (RSDS)
// debug record, the 16 bytes as they lie in the image: 32 lower-case hex
// digits, the GUID's first three fields read little-endian, as binutils'
// `objdump -p` prints the record's "signature" (what scripts/symbolize reads
// from a .debug file).
template <std::size_t N>
void AppendCodeViewBuildId(FixedText<N>& out, const unsigned char* guid) {
  const unsigned char ordered[16] = {guid[3], guid[2], guid[1], guid[0], guid[5],  guid[4],  guid[7],  guid[6],
                                     guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]};
  out.AppendBytes(ordered, sizeof ordered);
}

// The word of the hidden dump-writer mode (argument 1), and what the
// faulting process hands the writer after it: handle values the writer
// inherits, the faulting thread and its exception record's address in the
// faulting process, the exit code, and the time left.
inline constexpr const char* kDumpWriterMode = "--kestrelhaus-minidump-writer";
struct DumpWriterRequest {
  std::uintptr_t process = 0;      // the faulting process (inherited handle)
  std::uintptr_t file = 0;         // the empty dump file (inherited handle)
  std::uintptr_t done = 0;         // an event the writer sets once the dump is written (inherited handle)
  std::uint32_t thread_id = 0;     // the faulting thread; 0 without an exception record
  std::uintptr_t exception = 0;    // its EXCEPTION_POINTERS in the faulting process; 0 when none
  std::uint32_t exit_code = 0;     // the faulting process ends with it
  std::uint32_t time_left_ms = 0;  // at most kDeadlineMs
};

// The arguments after the executable's quoted path: the mode and the seven
// numbers in upper-case hex, one blank before each.
template <std::size_t N>
void AppendDumpWriterArguments(FixedText<N>& out, const DumpWriterRequest& request) {
  out.Append(" ").Append(kDumpWriterMode);
  const std::uintptr_t numbers[] = {request.process,   request.file,      request.done,        request.thread_id,
                                    request.exception, request.exit_code, request.time_left_ms};
  for (const std::uintptr_t number : numbers) out.Append(" ").AppendHex(number);
}

// The request in `args` (argument 0 the executable): exactly the mode and
// seven numbers as AppendDumpWriterArguments writes them, none zero but the
// thread and the exception (both zero or neither) and the time left, which
// is cut to the deadline. Anything else: none.
inline std::optional<DumpWriterRequest> ParseDumpWriterArguments(const std::vector<std::string>& args) {
  constexpr int kNumbers = 7;
  if (args.size() != 2 + kNumbers || args[1] != kDumpWriterMode) return std::nullopt;
  std::uintptr_t numbers[kNumbers];
  for (int i = 0; i < kNumbers; ++i) {
    const std::string& text = args[2 + i];
    if (text.empty() || text.size() > 2 * sizeof(std::uintptr_t)) return std::nullopt;
    std::uintptr_t value = 0;
    for (const char c : text) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uintptr_t>(digit);
    }
    numbers[i] = value;
  }
  if (numbers[3] > UINT32_MAX || numbers[5] > UINT32_MAX) return std::nullopt;
  DumpWriterRequest request;
  request.process = numbers[0];
  request.file = numbers[1];
  request.done = numbers[2];
  request.thread_id = static_cast<std::uint32_t>(numbers[3]);
  request.exception = numbers[4];
  request.exit_code = static_cast<std::uint32_t>(numbers[5]);
  request.time_left_ms = static_cast<std::uint32_t>(numbers[6] < kDeadlineMs ? numbers[6] : kDeadlineMs);
  if (request.process == 0 || request.file == 0 || request.done == 0 || request.exit_code == 0) return std::nullopt;
  if ((request.thread_id == 0) != (request.exception == 0)) return std::nullopt;
  return request;
}

}  // namespace platform::crash_internal
