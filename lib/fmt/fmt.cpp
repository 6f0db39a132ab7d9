#include "lib/fmt/fmt.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "platform/compiler.h"

namespace lib::fmt {
namespace {

// |v| as an unsigned value, also for the most negative one.
std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so C3 A9 counts as one.
// Malformed text is not rejected: a stray lead byte counts as one and a stray continuation byte as
// none.
std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Width is measured in runes, not bytes, so accented text still lines up in columns. Text that is
// already wide enough is written whole, since width doesn't cut.
void PadWith(State& s, std::string_view text, char fill) {
  const Spec& spec = s.GetSpec();
  // This test must come before the casts below: -1 converted to size_t would be a huge width.
  if (spec.width < 0) {
    s.Write(text);
    return;
  }
  const std::size_t len = RuneCount(text);
  if (len >= static_cast<std::size_t>(spec.width)) {
    s.Write(text);
    return;
  }
  const std::size_t pad = static_cast<std::size_t>(spec.width) - len;
  // Left alignment wins over the fill character, because zeros added on the right would change a
  // number's value.
  if (spec.minus) {
    s.Write(text);
    s.Out().append(pad, ' ');
  } else if (fill == '0') {
    // Zero padding goes after the sign.
    std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    // With width 5 and "-42", pad is 2 and sign is 1, which gives "-", "00", "42", that is
    // "-0042".
    s.Write(text.substr(0, sign));
    s.Out().append(pad, '0');
    s.Write(text.substr(sign));
  } else {
    s.Out().append(pad, ' ');
    s.Write(text);
  }
}



// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when invalid.
std::size_t DecodeRune(std::string_view text, std::size_t i, std::uint32_t& r) {
  // The caller must pass i < text.size(). When the result is 0, r may be unset or half built and
  // must not be used.
  const auto c0 = static_cast<unsigned char>(text[i]);
  if (c0 < 0x80) {
    r = c0;
    return 1;
  }
  std::size_t len;
  // The smallest code point that needs this length. Comparing against it rejects overlong forms:
  // C0 80 decodes to 0, which is below 0x80.
  std::uint32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, r = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, r = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check also keeps the loop below
  // within bounds.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (c & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

// Go's strconv.Quote.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t r;
    std::size_t len = DecodeRune(text, i, r);
    // Only one byte is consumed on a decoding failure, so a valid character right after a bad byte
    // is still recognised.
    if (len == 0) {
      out += "\\x";
      base::AppendHex(out, text.substr(i, 1));
      ++i;
      continue;
    }
    i += len;
    // Each `continue` here resumes the outer loop, which is right because i has already moved past
    // the character.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // Values here are at most 0x7F, so two hex digits are enough: 0x01 becomes \x01.
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += base::HexDigit(r >> 4);
      out += base::HexDigit(r & 0xF);
    } else {
      AppendRune(out, r);
    }
  }
  out += '"';
  return out;
}

std::string Hex(std::string_view text, bool upper, bool space) {
  return base::HexEncode(text, upper ? base::HexCase::kUpper : base::HexCase::kLower, space ? " " : "");
}

// Writes the digits of `v` in base `kBase` backwards, ending just before
// `end`; returns where they start. The base is a constant, so that each
// division becomes a multiplication (a division by a base known only at run
// time costs tens of cycles a digit). A value that fits in 32 bits is
// divided in 32 bits: on 32-bit x86 each 64-bit division is a call into the
// compiler's library, several times slower.
template <unsigned kBase>
char* DigitsBackwardIn(char* end, std::uint64_t v, ::base::HexCase letters) {
  auto digit = [&](unsigned d) { return kBase == 10 ? static_cast<char>('0' + d) : ::base::HexDigit(d, letters); };
  while (v > 0xFFFFFFFFu) {
    *--end = digit(static_cast<unsigned>(v % kBase));
    v /= kBase;
  }
  auto low = static_cast<std::uint32_t>(v);
  if constexpr (kBase == 10) {
    // Two digits a step, from the table of "00" to "99". Dividing by 100 is
    // a multiplication by its reciprocal (exact for every 32-bit value),
    // written out: a build for size would divide.
    static constexpr auto kPairs = [] {
      std::array<char, 200> pairs{};
      for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
      }
      return pairs;
    }();
    while (low >= 100) {
      const auto quotient = static_cast<std::uint32_t>((std::uint64_t{low} * 0x51EB851Fu) >> 37);
      end -= 2;
      std::memcpy(end, &kPairs[2 * (low - quotient * 100)], 2);
      low = quotient;
    }
    if (low < 10) {
      *--end = static_cast<char>('0' + low);
    } else {
      end -= 2;
      std::memcpy(end, &kPairs[2 * low], 2);
    }
  } else {
    do {
      const std::uint32_t quotient = low / kBase;
      *--end = digit(low - quotient * kBase);
      low = quotient;
    } while (low != 0);
  }
  return end;
}

// The same for the bases that fmt prints in: 2, 8, 16, and 10 for any other.
char* DigitsBackward(char* end, std::uint64_t v, unsigned base, ::base::HexCase letters) {
  switch (base) {
    case 2:
      return DigitsBackwardIn<2>(end, v, letters);
    case 8:
      return DigitsBackwardIn<8>(end, v, letters);
    case 16:
      return DigitsBackwardIn<16>(end, v, letters);
    default:
      return DigitsBackwardIn<10>(end, v, letters);
  }
}

// The plain decimal of most log lines ("-" and the digits of the
// magnitude), written in place.
PLATFORM_HOT void AppendDecimal(std::string& out, bool negative, std::uint64_t magnitude) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* first = DigitsBackward(end, magnitude, 10, ::base::HexCase::kLower);
  if (negative) *--first = '-';
  // A pointer and a size: the pair of iterators would take the general
  // replace, several times longer.
  out.append(first, static_cast<std::size_t>(end - first));
}

std::string UnsignedDigits(std::uint64_t v, int base, bool upper) {
  // `base` is the number base here; the helpers' namespace is ::base.
  const ::base::HexCase letters = upper ? ::base::HexCase::kUpper : ::base::HexCase::kLower;
  // Base 2 is the longest case: a 64-bit value needs up to 64 digits.
  char buf[72];
  char* const end = buf + sizeof buf;
  char* const first = DigitsBackward(end, v, static_cast<unsigned>(base), letters);
  return std::string(first, end);
}

void FormatInteger(State& s, bool negative, std::uint64_t magnitude, std::string_view type_name,
                   const void* value, void (*print_v)(State&, const void*)) {
  const Spec& spec = s.GetSpec();
  if ((spec.verb == 'd' || spec.verb == 'v') && spec.width < 0 && spec.precision < 0 && !spec.plus &&
      !spec.space) {
    AppendDecimal(s.Out(), negative, magnitude);
    return;
  }
  std::string digits;
  // '#' as C has it: "0x", "0X" or "0b" before the digits of a value other
  // than 0; a leading 0 for octal (added after the precision, and only when
  // the digits do not already begin with one).
  std::string_view prefix;
  bool octal_zero = false;
  switch (spec.verb) {
    case 'v':
    case 'd':
      digits = UnsignedDigits(magnitude, 10, false);
      break;
    case 'x':
    case 'X':
      digits = UnsignedDigits(magnitude, 16, spec.verb == 'X');
      if (spec.sharp && magnitude != 0) prefix = spec.verb == 'X' ? "0X" : "0x";
      break;
    case 'o':
      digits = UnsignedDigits(magnitude, 8, false);
      octal_zero = spec.sharp;
      break;
    case 'b':
      digits = UnsignedDigits(magnitude, 2, false);
      if (spec.sharp && magnitude != 0) prefix = "0b";
      break;
    case 'c': {
      std::string out;
      AppendRune(out, magnitude > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(magnitude));
      PadWith(s, out, ' ');
      return;
    }
    case 'q': {
      std::string out;
      AppendRune(out, magnitude > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(magnitude));
      out = "'" + out + "'";
      PadWith(s, out, ' ');
      return;
    }
    default:
      BadVerb(s, type_name, print_v, value);
      return;
  }
  if (spec.precision >= 0) {
    if (spec.precision == 0 && magnitude == 0) digits.clear();
    const auto precision = static_cast<std::size_t>(spec.precision);
    if (digits.size() < precision) digits.insert(0, precision - digits.size(), '0');
  }
  if (octal_zero && (digits.empty() || digits[0] != '0')) digits.insert(0, 1, '0');
  std::string out;
  if (negative) {
    out = "-";
  } else if (spec.plus) {
    out = "+";
  } else if (spec.space) {
    out = " ";
  }
  out += prefix;
  // Zero padding goes after the sign and the prefix ("0x0000ff").
  const std::size_t lead = out.size();
  out += digits;
  if (spec.zero && !spec.minus && spec.precision < 0 && spec.width > 0 &&
      out.size() < static_cast<std::size_t>(spec.width)) {
    out.insert(lead, static_cast<std::size_t>(spec.width) - out.size(), '0');
  }
  PadWith(s, out, ' ');
}

// These wrappers give BadVerb one common signature. The pointer must refer to exactly the type
// named in the cast; the Format functions here pass the address of their own parameter, which
// lives until BadVerb returns.
void PrintSignedV(State& s, const void* p) { FormatSigned(s, *static_cast<const std::int64_t*>(p), "int"); }
void PrintUnsignedV(State& s, const void* p) {
  FormatUnsigned(s, *static_cast<const std::uint64_t*>(p), "uint");
}
void PrintFloatV(State& s, const void* p) { FormatFloat(s, *static_cast<const double*>(p), "float64"); }
void PrintBoolV(State& s, const void* p) { FormatBool(s, *static_cast<const bool*>(p)); }
void PrintTextV(State& s, const void* p) { FormatText(s, *static_cast<const std::string_view*>(p)); }

// Appends `v` (finite) in `format` with `precision` digits. The text is made
// in place at the end of `out`, which grows until it holds it: a double has
// at most 309 integer digits, so the first size fits every case but the
// general form's, and any precision is written in full.
void AppendChars(std::string& out, double v, std::chars_format format, int precision) {
  // Text already in `out` is kept: writing starts after it, and the final resize counts from the
  // beginning of the string.
  const std::size_t start = out.size();
  std::size_t room = static_cast<std::size_t>(precision) + 330;
  for (;;) {
    out.resize(start + room);
    char* first = out.data() + start;
    const auto result = std::to_chars(first, first + room, v, format, precision);
    if (result.ec == std::errc()) {
      out.resize(static_cast<std::size_t>(result.ptr - out.data()));
      return;
    }
    // to_chars reports only lack of room here, so the whole number is written again into a larger
    // space.
    room *= 2;
  }
}

// C's %#g of `v` (finite) with `precision` significant digits (6 when
// below 0, 1 when 0): the %e or %f form that %g picks, its trailing zeros
// kept.
void AppendAlternateG(std::string& out, double v, int precision) {
  const int p = precision < 0 ? 6 : (precision == 0 ? 1 : precision);
  // The exponent of the value rounded to p digits decides the form.
  std::string scientific;
  AppendChars(scientific, v, std::chars_format::scientific, p - 1);
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  if (exponent >= -4 && exponent < p) {
    AppendChars(out, v, std::chars_format::fixed, p - 1 - exponent);
  } else {
    out += scientific;
  }
}

// Shortest decimal digits of v (> 0, finite) and its decimal exponent:
// v = 0.d1d2d3... * 10^point.
void ShortestDigits(double v, std::string& digits, int& point) {
  // The shortest scientific form of a double: at most 17 digits, a sign,
  // a point and "e-308".
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (res.ec != std::errc()) {
    digits = "0";
    point = 1;
    return;
  }
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Scientific form has one digit before the point and 0.d1d2 has none, hence the extra one. For
  // 150 the text is "1.5e+02", so digits is "15" and point is 3.
  point = exp + 1;
}

// Go's strconv 'g' with the shortest representation (as %v prints floats).
std::string ShortestG(double v, bool upper) {
  // Zero is handled apart because ShortestDigits expects a positive value. signbit is needed since
  // -0.0 compares equal to 0.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string out;
  if (v < 0) {
    out = "-";
    v = -v;
  }
  std::string digits;
  int point;
  ShortestDigits(v, digits, point);
  const int exp = point - 1;
  const int nd = static_cast<int>(digits.size());
  // Shortest %g: exponent form when the exponent is below -4 or at least 6.
  const int eprec = 6;
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += upper ? 'E' : 'e';
    int x = exp;
    out += x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    // The exponent has at least two digits: 0.00001 prints as "1e-05".
    if (x < 10) out += '0';
    out += std::to_string(x);
    return out;
  }
  // The three layouts depend on where the point falls among the digits. 0.05 has "5" and point -1,
  // giving "0.05"; 1200 has "12" and point 4, giving "1200"; 12.5 has "125" and point 2, giving
  // "12.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace

// Chooses the byte count from the size of r, then spreads its bits six at a time from the low end:
// 0xE9 becomes C3 A9. The value isn't checked, so callers must keep it in range.
void AppendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Fills with spaces even when the zero flag is set, so words such as "true" or "<nil>" get no
// zeros.
void State::Pad(std::string_view text) { PadWith(*this, text, ' '); }

void State::LineBreak() {
  if (kept_) kept_->push_back(out_.size());
  out_ += '\n';
}

void State::WriteLines(std::string_view text) {
  if (kept_) {
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
      kept_->push_back(out_.size() + at);
    }
  }
  out_.append(text);
}

void Lines::Format(State& s) const {
  if (s.Verb() == 'v' || s.Verb() == 's') {
    s.WriteLines(text_);
  } else {
    FormatText(s, text_);
  }
}

PLATFORM_HOT char* WriteZeroPadded(char* out, std::int64_t value, int width) {
  const bool negative = value < 0;
  const std::uint64_t u = Magnitude(value);
  if (negative) *out++ = '-';
  // Counted first, the digits go straight to their place, from the last.
  int digits = 1;
  for (std::uint64_t power = 10; digits < 20 && u >= power; power *= 10) ++digits;
  constexpr int kWidest = static_cast<int>(kZeroPaddedMax) - 1;
  char* const end = out + std::max(digits, std::min(width, kWidest));
  char* first = DigitsBackwardIn<10>(end, u, ::base::HexCase::kLower);
  while (first > out) *--first = '0';
  return end;
}

void AppendZeroPadded(std::string& out, std::int64_t value, int width) {
  char buf[kZeroPaddedMax];
  out.append(buf, static_cast<std::size_t>(WriteZeroPadded(buf, value, width) - buf));
}

// Only %v prints nil plainly; %d gives "%!d(<nil>)", written without padding.
void FormatNil(State& s) {
  if (s.Verb() == 'v') {
    s.Pad("<nil>");
  } else {
    s.Write("%!");
    s.Out() += s.Verb();
    s.Write("(<nil>)");
  }
}

void BadVerb(State& s, std::string_view type_name, void (*print_v)(State&, const void*),
             const void* value) {
  s.Write("%!");
  s.Out() += s.Verb();
  s.Write("(");
  s.Write(type_name);
  s.Write("=");
  // The fresh Spec has verb 'v' and no width or flags, so the value prints plainly. print_v must
  // accept 'v', or it would come back here without end.
  State inner(s.Out(), Spec{});
  print_v(inner, value);
  s.Write(")");
}

void FormatText(State& s, std::string_view text) {
  const Spec& spec = s.GetSpec();
  switch (spec.verb) {
    case 'v':
    case 's':
      if (spec.precision >= 0) {
        // Precision cuts the text to that many runes.
        std::size_t i = 0;
        int runes = 0;
        // Each round takes one byte and the continuation bytes after it, so a character isn't
        // split. Precision 1 on "é!" stops at i = 2 and keeps "é".
        while (i < text.size() && runes < spec.precision) {
          ++i;
          while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
          ++runes;
        }
        text = text.substr(0, i);
      }
      PadWith(s, text, spec.zero && !spec.minus ? '0' : ' ');
      return;
    case 'q':
      // Quoting comes before padding, so the quotes and escapes count towards the width.
      PadWith(s, Quote(text), ' ');
      return;
    case 'x':
    case 'X':
      PadWith(s, Hex(text, spec.verb == 'X', spec.space), ' ');
      return;
    default: {
      BadVerb(s, "string", &PrintTextV, &text);
      return;
    }
  }
}

void FormatBool(State& s, bool value) {
  if (s.Verb() == 'v' || s.Verb() == 't') {
    s.Pad(value ? "true" : "false");
  } else {
    BadVerb(s, "bool", &PrintBoolV, &value);
  }
}

void FormatSigned(State& s, std::int64_t value, std::string_view type_name) {
  const bool negative = value < 0;
  const std::uint64_t magnitude = Magnitude(value);
  FormatInteger(s, negative, magnitude, type_name, &value, &PrintSignedV);
}

void FormatUnsigned(State& s, std::uint64_t value, std::string_view type_name) {
  FormatInteger(s, false, value, type_name, &value, &PrintUnsignedV);
}

void FormatFloat(State& s, double value, std::string_view type_name) {
  const Spec& spec = s.GetSpec();
  std::string out;
  if (std::isnan(value)) {
    out = "NaN";
    if (spec.plus) out = "+NaN";
  } else if (std::isinf(value)) {
    out = value > 0 ? (spec.plus ? "+Inf" : "Inf") : "-Inf";
  } else {
    const int prec = spec.precision;
    switch (spec.verb) {
      case 'f':
      case 'F':
        AppendChars(out, value, std::chars_format::fixed, prec < 0 ? 6 : prec);
        break;
      case 'e':
      case 'E':
        AppendChars(out, value, std::chars_format::scientific, prec < 0 ? 6 : prec);
        break;
      case 'g':
      case 'G':
        if (spec.sharp) {
          AppendAlternateG(out, value, prec);
          break;
        }
        [[fallthrough]];
      case 'v':
        if (prec < 0) {
          out = ShortestG(value, spec.verb == 'G');
        } else {
          AppendChars(out, value, std::chars_format::general, prec == 0 ? 1 : prec);
        }
        break;
      default:
        BadVerb(s, type_name, &PrintFloatV, &value);
        return;
    }
    // '#' keeps the decimal point of every e, f and g form.
    if (spec.sharp && spec.verb != 'v' && out.find('.') == std::string::npos) {
      const std::size_t e = out.find_first_of("eE");
      out.insert(e == std::string::npos ? out.size() : e, 1, '.');
    }
    if (spec.verb == 'E' || (spec.verb == 'G' && (prec >= 0 || spec.sharp))) {
      for (char& c : out) {
        if (c == 'e') c = 'E';
      }
    }
    if (!out.empty() && out[0] != '-') {
      if (spec.plus) {
        out.insert(0, "+");
      } else if (spec.space) {
        out.insert(0, " ");
      }
    }
  }
  PadWith(s, out, spec.zero && !spec.minus && std::isfinite(value) ? '0' : ' ');
}

std::string DurationString(std::int64_t nanos) {
  if (nanos == 0) return "0s";
  const bool negative = nanos < 0;
  std::uint64_t u = Magnitude(nanos);
  // Builds the text from the right, as Go does.
  char buf[32];
  int w = sizeof buf;
  auto fmt_frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
    } else {
      while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
    }
  };
  if (u < 1000000000ULL) {
    int prec;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" in UTF-8.
      buf[--w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

// Text verbs print the readable form, while numeric ones such as %d print the count of
// nanoseconds.
void FormatDuration(State& s, std::int64_t nanos) {
  switch (s.Verb()) {
    case 'v':
    case 's':
    case 'q':
      FormatText(s, DurationString(nanos));
      return;
    default:
      FormatSigned(s, nanos, "time.Duration");
  }
}

namespace {

// Prints `arg` as a plain %v, %s or %d would (what FormatValue prints for
// its kind with no flags, width or precision); false when the verb or the
// kind is not one of those.
bool AppendPlain(std::string& out, char verb, const Arg& arg) {
  using Plain = Arg::Plain;
  const bool text = verb == 's' || verb == 'v';
  const bool number = verb == 'd' || verb == 'v';
  switch (arg.plain) {
    case Plain::kCString:
      if (text) out.append(*static_cast<const char* const*>(arg.value));
      return text;
    case Plain::kString:
      if (text) out.append(*static_cast<const std::string*>(arg.value));
      return text;
    case Plain::kStringView:
      if (text) out.append(*static_cast<const std::string_view*>(arg.value));
      return text;
    case Plain::kSigned:
    case Plain::kUnsigned: {
      if (!number) return false;
      // The value's bytes become the low bytes of `bits`, copied at their
      // size known here (a copy of a size known only at run time would be a
      // call into the C library).
      static_assert(std::endian::native == std::endian::little);
      std::uint64_t bits = 0;
      switch (arg.size) {
        case 1:
          std::memcpy(&bits, arg.value, 1);
          break;
        case 2:
          std::memcpy(&bits, arg.value, 2);
          break;
        case 4:
          std::memcpy(&bits, arg.value, 4);
          break;
        default:
          std::memcpy(&bits, arg.value, 8);
          break;
      }
      bool negative = false;
      if (arg.plain == Plain::kSigned) {
        // Sign-extend from the value's own width.
        const unsigned shift = 64 - 8 * arg.size;
        const auto value = static_cast<std::int64_t>(bits << shift) >> shift;
        negative = value < 0;
        bits = Magnitude(value);
      }
      AppendDecimal(out, negative, bits);
      return true;
    }
    case Plain::kOther:
      break;
  }
  return false;
}

}  // namespace

struct OneLineState {
  static State Make(std::string& out, const Spec& spec, std::vector<std::size_t>* kept) {
    return State(out, spec, kept);
  }
};

namespace {

// Writes each CR and LF from `from` on as "\r" or "\n", but for the line
// feeds at the offsets in `kept` (ascending), and empties `kept`.
PLATFORM_HOT void EscapeBreaks(std::string& out, std::size_t from, std::vector<std::size_t>& kept) {
  const std::size_t n = out.size();
  std::size_t i = from;
  // Most texts hold no line break: one pass that writes nothing.
  while (i < n && out[i] != '\n' && out[i] != '\r') ++i;
  if (i < n) {
    std::string tail;
    tail.reserve(n - i + 8);
    std::size_t k = 0;
    for (std::size_t j = i; j < n; ++j) {
      const char c = out[j];
      if (c == '\n') {
        while (k < kept.size() && kept[k] < j) ++k;
        tail += k < kept.size() && kept[k] == j ? "\n" : "\\n";
      } else if (c == '\r') {
        tail += "\\r";
      } else {
        tail += c;
      }
    }
    out.resize(i);
    out += tail;
  }
  kept.clear();
}

// The one formatting loop. With kOneLine, each argument's text has its CR
// and LF escaped right after it is printed, but for the line breaks its
// value recorded in `kept`.
template <bool kOneLine>
PLATFORM_HOT void AppendFormatted(std::string& out, std::string_view format, std::span<const Arg> args,
                                  std::vector<std::size_t>* kept) {
  std::size_t next = 0;
  const std::size_t n = format.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    // A byte loop: formats are short, and the C library's search would be
    // one more call and one more page of code on every entry.
    while (i < n && format[i] != '%') ++i;
    out.append(format.substr(start, i - start));
    if (i >= n) break;
    ++i;  // past '%'
    const std::size_t mark = out.size();
    if (i < n && next < args.size() && AppendPlain(out, format[i], args[next])) {
      if constexpr (kOneLine) EscapeBreaks(out, mark, *kept);
      ++i;
      ++next;
      continue;
    }
    Spec spec;
    // Flags.
    for (; i < n; ++i) {
      const char c = format[i];
      if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < n && format[i] >= '1' && format[i] <= '9') {
      int w = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        if (w < 1000000) w = w * 10 + (format[i] - '0');
        ++i;
      }
      spec.width = w;
    }
    // Precision.
    if (i < n && format[i] == '.') {
      ++i;
      int p = 0;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        if (p < 1000000) p = p * 10 + (format[i] - '0');
        ++i;
      }
      spec.precision = p;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character.
    std::size_t verb_len = 1;
    const auto c0 = static_cast<unsigned char>(format[i]);
    if (c0 >= 0xC0) {
      while (i + verb_len < n && (static_cast<unsigned char>(format[i + verb_len]) & 0xC0) == 0x80) ++verb_len;
    }
    const std::string_view verb_text = format.substr(i, verb_len);
    i += verb_len;
    if (verb_text == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    spec.verb = verb_len == 1 ? verb_text[0] : '?';
    if (spec.verb == 'v' && spec.plus) {
      // %+v asks for the detailed form, not for a sign.
      spec.plus = false;
      spec.plus_v = true;
    }
    if (verb_len != 1) {
      out += "%!";
      out += verb_text;
      out += "(";
      out += args[next].type_name;
      out += "=";
      Spec v;
      State inner(out, v);
      args[next].format(inner, args[next].value);
      out += ")";
      if constexpr (kOneLine) EscapeBreaks(out, mark, *kept);
      ++next;
      continue;
    }
    State state = OneLineState::Make(out, spec, kept);
    args[next].format(state, args[next].value);
    if constexpr (kOneLine) EscapeBreaks(out, mark, *kept);
    ++next;
  }
  if (next < args.size()) {
    const std::size_t mark = out.size();
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name;
      out += "=";
      State inner(out, Spec{});
      args[k].format(inner, args[k].value);
    }
    out += ")";
    if constexpr (kOneLine) EscapeBreaks(out, mark, *kept);
  }
}

}  // namespace

void Appendfv(std::string& out, std::string_view format, std::span<const Arg> args) {
  AppendFormatted<false>(out, format, args, nullptr);
}

void AppendfvOneLine(std::string& out, std::string_view format, std::span<const Arg> args) {
  // Empty unless a value keeps a line break: no allocation on most lines.
  std::vector<std::size_t> kept;
  AppendFormatted<true>(out, format, args, &kept);
}

std::string Sprintfv(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // The 16 bytes per argument are only an estimate to save reallocations; the string still grows
  // as needed.
  out.reserve(format.size() + 16 * args.size());
  Appendfv(out, format, args);
  return out;
}

}  // namespace lib::fmt
