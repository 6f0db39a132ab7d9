// printf-style formatting with Go's verbs and forms, so that every message
// format of the system can be used as it stands:
//   %s  text             %d  decimal integer       %f  number, 6 decimals
//   %v  default form     %+v default form with field names   %%  a percent sign
// (also %q %x %X %o %b %c %e %g %t, widths, precisions and the flags + - # 0 space).
// The '#' flag does what C's printf does with it: "0x"/"0X" before a hex
// integer other than 0 (zero padding after it: %#08x of 255 is "0x0000ff"),
// "0b" before a binary one, a leading 0 for octal (%#o of 0 is "0"), the
// decimal point always for %e %f %g, and %g's trailing zeros kept (%#g of 1
// is "1.00000"); every other verb ignores it.
//
// Values print by kind:
//   - texts, booleans, integers, floating-point numbers, std::chrono durations
//     (Go's "1h2m3.5s" form), nullptr ("<nil>");
//   - a type with `void Format(lib::fmt::State&) const` prints itself under
//     every verb (errors, exception values, Secret);
//   - a type with `std::string String() const` prints that text under %v %s %q %x;
//   - a record with a field list (lib/record) prints "{a b}" under %v and
//     "{Name:a Port:b}" under %+v, each field under the same verb;
//   - std::vector and std::array print "[a b]", std::map "map[k:v k2:v2]",
//     std::optional its value or "<nil>".
// A verb that does not fit the value prints "%!d(string=abc)"; a missing
// argument "%!d(MISSING)"; arguments left over "%!(EXTRA int=1, string=a)".
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/traits.h"
#include "lib/record/record.h"

namespace lib::fmt {

struct Spec {
  char verb = 'v';
  bool plus = false;    // '+' (for %v it becomes plus_v)
  bool plus_v = false;  // %+v: field names, detailed forms
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// The output and the verb of one value being printed.
class State {
 public:
  State(std::string& out, const Spec& spec) : out_(out), spec_(spec) {}
  char Verb() const { return spec_.verb; }
  // True under %+v.
  bool Plus() const { return spec_.plus_v; }
  bool Sharp() const { return spec_.sharp; }
  const Spec& GetSpec() const { return spec_; }
  // Appends `text` as it is.
  void Write(std::string_view text) { out_.append(text); }
  // Appends `text` padded to the width (left-aligned with the '-' flag).
  void Pad(std::string_view text);
  std::string& Out() { return out_; }

  // A line break of the value's own layout (an exception's lines, a stack
  // trace), which stays a line break where AppendfvOneLine writes every
  // other one escaped.
  void LineBreak();
  // Appends `text`, the program's own multi-line text (a stack trace), its
  // line feeds as LineBreak() writes them.
  void WriteLines(std::string_view text);
  // The state for a value printed inside this one under `spec`: the same
  // output, and its line breaks kept as this one's are.
  State Nested(const Spec& spec) const { return State(out_, spec, kept_); }

 private:
  friend struct OneLineState;  // fmt.cpp: the states of AppendfvOneLine
  State(std::string& out, const Spec& spec, std::vector<std::size_t>* kept) : out_(out), spec_(spec), kept_(kept) {}

  std::string& out_;
  Spec spec_;
  // Where the kept line breaks are in `out_`; null outside AppendfvOneLine.
  std::vector<std::size_t>* kept_ = nullptr;
};

// One argument, type-erased.
struct Arg {
  // The kinds of value that most lines carry, which Appendfv prints itself
  // under a plain %v, %s or %d (no flags, width or precision), read from
  // `value` without the call through `format`; kOther for every other kind.
  enum class Plain : unsigned char { kOther, kCString, kString, kStringView, kSigned, kUnsigned };

  const void* value;
  void (*format)(State&, const void*);
  std::string_view type_name;
  Plain plain = Plain::kOther;
  unsigned char size = 0;  // of a kSigned or kUnsigned value, in bytes
};

// Formats with type-erased arguments; Sprintf is the typed front end.
std::string Sprintfv(std::string_view format, std::span<const Arg> args);
void Appendfv(std::string& out, std::string_view format, std::span<const Arg> args);
// As Appendfv, for a text that must stay one line (a log entry): every CR
// and LF that an argument prints is written as "\r" or "\n", whatever the
// argument is, except the line breaks that a value writes with
// State::LineBreak or State::WriteLines (a stack trace, an exception's
// lines). The format's own text is written as it is.
void AppendfvOneLine(std::string& out, std::string_view format, std::span<const Arg> args);

// Printing helpers for the kinds below (defined in fmt.cpp).
void FormatText(State& s, std::string_view text);
void FormatBool(State& s, bool value);
void FormatSigned(State& s, std::int64_t value, std::string_view type_name);
void FormatUnsigned(State& s, std::uint64_t value, std::string_view type_name);
void FormatFloat(State& s, double value, std::string_view type_name);
void FormatDuration(State& s, std::int64_t nanos);
void FormatNil(State& s);
// Writes "%!<verb>(<type>=" ... ")" around the value printed under %v.
void BadVerb(State& s, std::string_view type_name, void (*print_v)(State&, const void*),
             const void* value);

// Writes `value` in decimal at `out`, zero-padded to at least `width` digits
// (the sign, if any, before the zeros; widths beyond 22 count as 22), and
// returns the end of what it wrote: at most kZeroPaddedMax characters. The
// one routine for fixed-width fields; AppendZeroPadded appends the same.
inline constexpr std::size_t kZeroPaddedMax = 23;
char* WriteZeroPadded(char* out, std::int64_t value, int width);
void AppendZeroPadded(std::string& out, std::int64_t value, int width);

// Appends the UTF-8 form of the Unicode scalar value `r` (at most U+10FFFF).
void AppendRune(std::string& out, std::uint32_t r);

// Go's Duration.String() for a count of nanoseconds: "1h2m3.5s", "1.5ms", "0s".
std::string DurationString(std::int64_t nanos);

template <class T>
void FormatValue(State& s, const T& value);

namespace detail {

using base::IsArray;
using base::IsMap;
using base::IsOptional;
using base::IsVector;
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept Formatter = requires(const T& t, State& s) { t.Format(s); };
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint";
    return "uint64";
  } else if constexpr (TextLike<T>) {
    return "string";
  } else {
    return "value";
  }
}

template <class T>
void Erased(State& s, const void* p) {
  FormatValue(s, *static_cast<const T*>(p));
}

template <class T>
void ErasedAsV(State& s, const void* p) {
  Spec spec = s.GetSpec();
  spec.verb = 'v';
  State inner(s.Out(), spec);
  FormatValue(inner, *static_cast<const T*>(p));
}

template <class T>
constexpr Arg::Plain PlainKind() {
  if constexpr (Formatter<T>) {
    return Arg::Plain::kOther;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return Arg::Plain::kCString;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Arg::Plain::kString;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return Arg::Plain::kStringView;
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return std::is_signed_v<T> ? Arg::Plain::kSigned : Arg::Plain::kUnsigned;
  } else {
    return Arg::Plain::kOther;
  }
}

template <class T>
Arg MakeArg(const T& value) {
  return Arg{&value, &Erased<T>, TypeName<T>(), PlainKind<T>(), static_cast<unsigned char>(sizeof(T))};
}

template <class Seq>
void FormatSequence(State& s, const Seq& seq) {
  s.Write("[");
  bool first = true;
  for (const auto& item : seq) {
    if (!first) s.Write(" ");
    first = false;
    FormatValue(s, item);
  }
  s.Write("]");
}

}  // namespace detail

template <class T>
void FormatValue(State& s, const T& value) {
  using detail::Formatter;
  using detail::Stringer;
  using detail::TextLike;
  if constexpr (Formatter<T>) {
    value.Format(s);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    FormatNil(s);
  } else if constexpr (TextLike<T>) {
    FormatText(s, std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    FormatBool(s, value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    FormatSigned(s, static_cast<std::int64_t>(value), detail::TypeName<T>());
  } else if constexpr (std::is_integral_v<T>) {
    FormatUnsigned(s, static_cast<std::uint64_t>(value), detail::TypeName<T>());
  } else if constexpr (std::is_enum_v<T>) {
    FormatSigned(s, static_cast<std::int64_t>(value), "int");
  } else if constexpr (std::is_floating_point_v<T>) {
    FormatFloat(s, static_cast<double>(value), detail::TypeName<T>());
  } else if constexpr (detail::IsDuration<T>::value) {
    FormatDuration(s, std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (Stringer<T>) {
    switch (s.Verb()) {
      case 'v':
      case 's':
      case 'q':
      case 'x':
      case 'X':
        FormatText(s, value.String());
        break;
      default:
        BadVerb(s, "value", &detail::ErasedAsV<T>, &value);
    }
  } else if constexpr (record::Record<T>) {
    s.Write("{");
    bool first = true;
    record::ForEachField<T>([&](const auto& field) {
      if (!first) s.Write(" ");
      first = false;
      if (s.Plus() && s.Verb() == 'v') {
        s.Write(field.name);
        s.Write(":");
      }
      FormatValue(s, value.*(field.member));
    });
    s.Write("}");
  } else if constexpr (detail::IsVector<T>::value || detail::IsArray<T>::value) {
    detail::FormatSequence(s, value);
  } else if constexpr (detail::IsMap<T>::value) {
    s.Write("map[");
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) s.Write(" ");
      first = false;
      FormatValue(s, k);
      s.Write(":");
      FormatValue(s, v);
    }
    s.Write("]");
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      FormatValue(s, *value);
    } else {
      FormatNil(s);
    }
  } else {
    static_assert(sizeof(T) == 0, "lib::fmt cannot print this type");
  }
}

// The program's own multi-line text (a stack trace): under %v and %s it
// keeps its line breaks also where AppendfvOneLine escapes them. Never for
// a text that comes from outside (a file, a peer, the configuration).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  void Format(State& s) const;

 private:
  std::string_view text_;
};

// The arguments of a call, type-erased for a function that formats them
// later; they refer to `args`, so they are used within the call only.
template <class... Args>
std::array<Arg, sizeof...(Args)> EraseArgs(const Args&... args) {
  return {detail::MakeArg(args)...};
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Sprintfv(format, EraseArgs(args...));
}

// Appends to `out`; lets callers build a line in one buffer.
template <class... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  Appendfv(out, format, EraseArgs(args...));
}

}  // namespace lib::fmt
