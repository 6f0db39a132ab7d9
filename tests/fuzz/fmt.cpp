// The formatter with any format text and up to six arguments of any kind:
// the same call gives the same text whatever the stack held before it (no
// uninitialised byte reaches the output), the short path for texts and
// integers under plain verbs prints what the general path prints, a
// Secret never prints in clear, the one-line form of a log entry lets no
// argument start a line, and the '#' flag with any other flags,
// width and precision prints what C's printf prints.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/fmt/fmt.h"
#include "lib/fmt/secret.h"
#include "tests/fuzz/check.h"

namespace {

struct Endpoint {
  std::string Host;
  int Port = 0;
  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Host", "host", &Endpoint::Host), Field("Port", "port", &Endpoint::Port));
  }
};

// One of each kind the formatter prints; the input picks which are passed.
struct Values {
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  int i32 = 0;
  double f64 = 0;
  std::string text;
  bool flag = false;
  std::vector<int> list;
  Endpoint record;
  lib::fmt::Secret secret;
  std::chrono::nanoseconds duration{0};
  lib::errors::Error error;
  std::map<std::string, int> map;
  std::optional<int> maybe;
  char letter = 0;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::string c_storage;
  const char* c_text = "";
  std::string view_storage;
  std::string_view view;
};

// Two secrets: the output must not tell them apart.
constexpr const char* kSecret = "Fz-secret-7Qx!";
constexpr const char* kOtherSecret = "another one, longer";

// Fills a large stretch of the stack below this frame with `byte`, so that
// memory read before it was written shows as a difference between two calls.
__attribute__((noinline)) void PaintStack(unsigned char byte) {
  volatile unsigned char area[16 * 1024];
  for (std::size_t i = 0; i < sizeof area; ++i) area[i] = byte;
}

__attribute__((noinline)) std::string Format(const std::string& format, const std::vector<lib::fmt::Arg>& args,
                                             unsigned char paint) {
  PaintStack(paint);
  return lib::fmt::Sprintfv(format, args);
}

std::string CFormat(const std::string& format, auto value) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, format.c_str(), value);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// One '#' conversion: flags, width and precision from the input, checked
// against the C library. Integers are unsigned (C has no sign for x and o)
// and go without '+' and ' ' (which C ignores there and Go's verbs print);
// floats are finite. For %#g the reference is the C standard's own
// definition built from %#e and %#f, since glibc drops the zeros of a %#g
// whose rounding reaches the next power of ten.
void CheckSharp(FuzzedDataProvider& in) {
  const std::string_view verbs = "xXobeEfFgG";
  const char verb = verbs[in.ConsumeIntegralInRange<std::size_t>(0, verbs.size() - 1)];
  const bool integer = verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b';
  std::string flags = "#";
  if (in.ConsumeBool()) flags += '-';
  if (in.ConsumeBool()) flags += '0';
  if (!integer && in.ConsumeBool()) flags += '+';
  if (!integer && in.ConsumeBool()) flags += ' ';
  const int width = in.ConsumeIntegralInRange<int>(-1, 40);
  const int precision = in.ConsumeIntegralInRange<int>(-1, 24);
  std::string tail;
  if (width > 0) tail += std::to_string(width);
  if (precision >= 0) tail += "." + std::to_string(precision);
  const std::string ours = "%" + flags + tail + verb;
  if (integer) {
    const unsigned long long value = in.ConsumeIntegral<std::uint64_t>();
    if (verb == 'b') {
      // C before C23 has no %b: the binary digits of %#b are those of %b,
      // with "0b" in front of a value other than 0.
      FUZZ_CHECK(lib::fmt::Sprintf("%#b", value) ==
                     (value == 0 ? "0" : "0b" + lib::fmt::Sprintf("%b", value)),
                 "%#b is \"0b\" and the binary digits");
      return;
    }
    FUZZ_CHECK(lib::fmt::Sprintf(ours, value) == CFormat("%" + flags + tail + "ll" + verb, value),
               "an integer under '#' prints what printf prints");
    return;
  }
  const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  if (!std::isfinite(value)) return;
  std::string want;
  if (verb == 'g' || verb == 'G') {
    const int p = precision < 0 ? 6 : (precision == 0 ? 1 : precision);
    const std::string e = CFormat("%." + std::to_string(p - 1) + "e", value);
    const int exponent = std::atoi(e.c_str() + e.find('e') + 1);
    const std::string width_text = width > 0 ? std::to_string(width) : std::string();
    const bool fixed = exponent >= -4 && exponent < p;
    const std::string reference = "%" + flags + width_text + "." +
                                  std::to_string(fixed ? p - 1 - exponent : p - 1) +
                                  (fixed ? 'f' : (verb == 'G' ? 'E' : 'e'));
    want = CFormat(reference, value);
  } else {
    want = CFormat(ours, value);
  }
  FUZZ_CHECK(lib::fmt::Sprintf(ours, value) == want, "a float under '#' prints what printf prints");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Values v;
  std::vector<lib::fmt::Arg> args;
  const int count = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    using lib::fmt::detail::MakeArg;
    switch (in.ConsumeIntegralInRange<int>(0, 17)) {
      case 0: v.i64 = in.ConsumeIntegral<std::int64_t>(); args.push_back(MakeArg(v.i64)); break;
      case 1: v.u64 = in.ConsumeIntegral<std::uint64_t>(); args.push_back(MakeArg(v.u64)); break;
      case 2: v.i32 = in.ConsumeIntegral<int>(); args.push_back(MakeArg(v.i32)); break;
      case 3: {
        // Any bit pattern: infinities, NaNs and subnormals included.
        const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
        std::memcpy(&v.f64, &bits, sizeof bits);
        args.push_back(MakeArg(v.f64));
        break;
      }
      case 4: v.text = in.ConsumeRandomLengthString(64); args.push_back(MakeArg(v.text)); break;
      case 5: v.flag = in.ConsumeBool(); args.push_back(MakeArg(v.flag)); break;
      case 6:
        v.list.assign(in.ConsumeIntegralInRange<std::size_t>(0, 4), in.ConsumeIntegral<int>());
        args.push_back(MakeArg(v.list));
        break;
      case 7:
        v.record = {in.ConsumeRandomLengthString(16), in.ConsumeIntegral<int>()};
        args.push_back(MakeArg(v.record));
        break;
      case 8: v.secret = lib::fmt::Secret(kSecret); args.push_back(MakeArg(v.secret)); break;
      case 9: v.duration = std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()); args.push_back(MakeArg(v.duration)); break;
      case 10: v.error = lib::errors::New(in.ConsumeRandomLengthString(16)); args.push_back(MakeArg(v.error)); break;
      case 11: v.map[in.ConsumeRandomLengthString(8)] = in.ConsumeIntegral<int>(); args.push_back(MakeArg(v.map)); break;
      case 12:
        if (in.ConsumeBool()) v.maybe = in.ConsumeIntegral<int>();
        args.push_back(MakeArg(v.maybe));
        break;
      case 14: v.i8 = in.ConsumeIntegral<std::int8_t>(); args.push_back(MakeArg(v.i8)); break;
      case 15: v.u16 = in.ConsumeIntegral<std::uint16_t>(); args.push_back(MakeArg(v.u16)); break;
      case 16:
        // An argument refers to the pointer, read when it prints: the last
        // text assigned is the one every such argument prints.
        v.c_storage = in.ConsumeRandomLengthString(32);
        v.c_text = v.c_storage.c_str();
        args.push_back(MakeArg(v.c_text));
        break;
      case 17:
        v.view_storage = in.ConsumeRandomLengthString(32);
        v.view = v.view_storage;
        args.push_back(MakeArg(v.view));
        break;
      default: v.letter = in.ConsumeIntegral<char>(); args.push_back(MakeArg(v.letter)); break;
    }
  }
  CheckSharp(in);
  const std::string format = in.ConsumeRemainingBytesAsString();

  const std::string first = Format(format, args, 0x00);
  const std::string second = Format(format, args, 0xA5);
  FUZZ_CHECK(first == second, "the same call gives the same text (no uninitialised bytes)");
  std::vector<lib::fmt::Arg> general = args;
  for (lib::fmt::Arg& arg : general) arg.plain = lib::fmt::Arg::Plain::kOther;
  FUZZ_CHECK(Format(format, general, 0x00) == first, "the short path prints what the general path prints");
  // Only whether a Secret is empty shows: another text in its place prints
  // the same.
  v.secret = lib::fmt::Secret(kOtherSecret);
  FUZZ_CHECK(Format(format, args, 0x00) == first, "a Secret never prints in clear");
  // A log entry's form: no argument here keeps a line break of its own, so
  // only the format's can stand; without any it is the same text.
  v.secret = lib::fmt::Secret(kSecret);
  std::string one_line;
  lib::fmt::AppendfvOneLine(one_line, format, args);
  if (format.find_first_of("\r\n") == std::string::npos) {
    FUZZ_CHECK(one_line.find_first_of("\r\n") == std::string::npos, "no argument starts a line of its own");
  }
  if (first.find_first_of("\r\n") == std::string::npos) {
    FUZZ_CHECK(one_line == first, "a text without line breaks is the same in one-line form");
  }
  return 0;
}
