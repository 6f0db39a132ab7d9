/*
 * Reads scalars out of parsed JSON and writes scalars, objects and arrays as JSON text. Decoder's
 * methods return no error: TypeError and Stop each keep the first one they are given, in separate
 * slots. Encoder appends to out_, and levels_ records each open object or array with its item
 * count, from which commas and indentation follow. In an object, Key or RawKey must precede each
 * value, and every Begin call needs its End. An encoding failure doesn't halt the output, so out_
 * can be incomplete once error_ is set.
 */
#include "lib/json/codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/strings.h"
#include "lib/json/utf8.h"

namespace lib::json {
namespace {


std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kFalse:
    case Kind::kTrue:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// True when the number's magnitude lies below 1 (so that a range error
// from the parser means it is too small, not too large).
bool IsTiny(std::string_view text) {
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  // index counts digits on both sides of the point, while int_digits counts those before it, so
  // their difference gives the place of the first nonzero digit.
  long long int_digits = 0, index = 0, first_nonzero = -1;
  bool point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      point = true;
      continue;
    }
    if (!point) ++int_digits;
    if (text[i] != '0' && first_nonzero < 0) first_nonzero = index;
    ++index;
  }
  // Every digit is zero, so no exponent can lift the value to 1.
  if (first_nonzero < 0) return true;
  long long exponent = 0;
  bool negative = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Once the exponent reaches 1000000000 further digits are dropped; this keeps the sum from
      // overflowing and leaves its sign right.
      if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
    }
  }
  // For "0.00123e2", int_digits is 1 and first_nonzero is 3, so lead is -3; with the exponent 2
  // the sum is -1, and the number (0.123) is below 1.
  const long long lead = int_digits - first_nonzero - 1;  // power of ten of the first digit
  return lead + (negative ? -exponent : exponent) < 0;
}

// Parses a JSON number as a floating-point value. A magnitude too small for
// the type becomes zero; one too large is an error.
template <class F>
bool ParseFloating(std::string_view text, F& out) {
  const char* end = text.data() + text.size();
  F value{};
  const auto result = std::from_chars(text.data(), end, value);
  // A range error still moves ptr past the whole number, so this rejects only malformed or
  // trailing text and lets out-of-range numbers go on to the test below.
  if (result.ptr != end) return false;
  if (result.ec == std::errc()) {
    out = value;
    return true;
  }
  // from_chars reports the same code for too large and too small, and IsTiny tells them apart. The
  // sign survives: "-1e-400" gives -0.0, while "1e400" fails.
  if (result.ec == std::errc::result_out_of_range && IsTiny(text)) {
    out = text[0] == '-' ? -F(0) : F(0);
    return true;
  }
  return false;
}

// Accepts plain integers that fit I. "1.0" and "1e3" fail because parsing stops before the end,
// and a minus sign fails for unsigned types. On failure `out` keeps its old value.
template <class I>
bool ParseInteger(std::string_view text, I& out) {
  const char* end = text.data() + text.size();
  I value{};
  const auto result = std::from_chars(text.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end) return false;
  out = value;
  return true;
}

// Appends `text` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // Start of the run not yet copied. Plain characters only advance i; flush copies the run in one
  // piece before each escape, and `start` is then set past the replaced bytes.
  std::size_t start = 0;
  const auto flush = [&](std::size_t i) { out.append(text.substr(start, i - start)); };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += base::HexDigit(c >> 4);
          out += base::HexDigit(c & 0xF);
          break;
      }
      start = ++i;
      continue;
    }
    const std::size_t n = detail::RuneLength(text, i);
    if (n == 0) {
      flush(i);
      // Invalid UTF-8 is replaced one byte at a time, so scanning resumes at the very next byte.
      out += detail::kReplacementChar;
      start = ++i;
      continue;
    }
    // The two characters are E2 80 A8 and E2 80 A9. The mask 0xFE ignores the last bit and so
    // matches both, and the low four bits (8 or 9) supply the final hex digit.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028, U+2029: line breaks to some readers of JSON.
      flush(i);
      out += "\\u202";
      out += base::HexDigit(static_cast<unsigned char>(text[i + 2]) & 0xF);
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush(text.size());
  out += '"';
}

// Appends a string token as written, with the characters that AppendQuoted
// escapes for HTML and line breaks escaped the same way.
void AppendStringToken(std::string& out, std::string_view token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    // None of these three can be part of a valid escape or of a multi-byte character, so replacing
    // the single byte leaves the token's existing escapes intact.
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      base::AppendHex(out, std::string_view(&c, 1));
    } else if (c == '\xE2' && i + 2 < token.size() && token[i + 1] == '\x80' &&
               (token[i + 2] == '\xA8' || token[i + 2] == '\xA9')) {
      out += "\\u202";
      out += base::HexDigit(static_cast<unsigned char>(token[i + 2]) & 0xF);
      i += 2;
    } else {
      out += c;
    }
  }
}

template <class F>
std::string NonFiniteName(F value) {
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

// Shortest text that reads back as the same value; exponent form only for
// magnitudes below 1e-6 or from 1e21 on, written "1e-7" rather than "1e-07".
// The fixed form then has at most 21 integer digits and 17 significant
// digits after at most 6 zeros, so the buffer holds every such text; false
// should it not.
template <class F>
bool AppendFloating(std::string& out, F value) {
  const F magnitude = std::fabs(value);
  // Zero is excluded explicitly, since it is below 1e-6 and would otherwise take the exponent
  // form.
  const bool exponent = magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21));
  char buffer[128];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (result.ec != std::errc()) return false;
  std::size_t n = static_cast<std::size_t>(result.ptr - buffer);
  // Drops the padding zero of a two-digit negative exponent: in "1e-07" the 7 moves over the 0 and
  // the length falls from 5 to 4. "1e-10" has no such zero and stays.
  if (exponent && n >= 4 && buffer[n - 4] == 'e' && buffer[n - 3] == '-' && buffer[n - 2] == '0') {
    buffer[n - 2] = buffer[n - 1];
    --n;
  }
  out.append(buffer, n);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Decoder

void Decoder::TypeError(const Value& value, std::string_view type_name, bool number_text) {
  // Only the first mismatch is kept. With fields_ holding "a" and "b", number_text set and
  // type_name "int8", the number 300 reads "json: cannot unmarshal number 300 into field a.b of
  // type int8".
  if (first_) return;
  std::string message = "json: cannot unmarshal ";
  message += KindName(value.kind());
  if (number_text) {
    message += ' ';
    message += value.Raw();
  }
  if (fields_.empty()) {
    message += " into value";
  } else {
    message += " into field ";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) message += '.';
      message += fields_[i];
    }
  }
  message += " of type ";
  message += type_name;
  first_ = errors::New(std::move(message));
}

void Decoder::Stop(errors::Error error) {
  if (!stop_) stop_ = std::move(error);
}

// A null leaves `out` as it was, and so does a failure, which goes to Stop rather than TypeError.
void Decoder::ReadTime(const Value& value, timeutil::Time& out) {
  if (value.IsNull()) return;
  if (value.kind() != Kind::kString) {
    Stop(errors::New("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  // The text between the quotes as written: a time holds no escapes.
  const std::string_view raw = value.Raw();
  auto [parsed, err] = timeutil::ParseRFC3339(raw.substr(1, raw.size() - 2));
  if (err) {
    Stop(std::move(err));
    return;
  }
  out = parsed;
}

namespace detail {

// Returns an index into `keys`, or -1. The exact pass runs over all keys first, so with keys
// "Name" and "name" the key "name" gives 1, not 0. An entry "-" is never matched, not even by the
// key "-".
int MatchField(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != "-" && keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] != "-" && base::EqualFoldAscii(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool ParseInt64(std::string_view text, std::int64_t& out) { return ParseInteger(text, out); }
bool ParseUint64(std::string_view text, std::uint64_t& out) { return ParseInteger(text, out); }
bool ParseDouble(std::string_view text, double& out) { return ParseFloating(text, out); }
bool ParseFloat(std::string_view text, float& out) { return ParseFloating(text, out); }

}  // namespace detail

// ---------------------------------------------------------------- Encoder

void Encoder::NewLine() {
  if (!indent_) return;
  out_ += '\n';
  // Three spaces for each level still open, so callers must push or pop levels_ before the break
  // they want indented.
  out_.append(levels_.size() * 3, ' ');
}

void Encoder::BeforeValue() {
  if (levels_.empty() || !levels_.back().array) return;  // in an object, Key went first
  if (levels_.back().count++ > 0) out_ += ',';
  NewLine();
}

void Encoder::Null() {
  BeforeValue();
  out_ += "null";
}

void Encoder::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Encoder::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Encoder::Uint(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

template <class F>
void Encoder::Floating(F value) {
  // Checked before BeforeValue, so a rejected value leaves no comma or line break behind.
  if (!std::isfinite(value)) {
    Fail(errors::New("json: unsupported value: " + NonFiniteName(value)));
    return;
  }
  BeforeValue();
  if (!AppendFloating(out_, value)) Fail(errors::New("json: number cannot be written"));
}

void Encoder::Double(double value) { Floating(value); }

// Kept apart from Double so that the shortest digits are found for a float: 0.1f is written 0.1,
// whereas widened to double it would need 0.10000000149011612.
void Encoder::Float(float value) { Floating(value); }

void Encoder::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
}

void Encoder::Time(const timeutil::Time& value) {
  const std::int64_t year = value.ToCivil().year;
  if (year < 0 || year > 9999) {
    Fail(errors::New("Time.MarshalJSON: year outside of range [0,9999]"));
    return;
  }
  String(value.RFC3339());
}

void Encoder::BeginObject() {
  // Must run before the push: the comma belongs to the enclosing level, not to the new one.
  BeforeValue();
  out_ += '{';
  levels_.push_back({false});
}

void Encoder::Key(std::string_view key) {
  // Needs an open object, as levels_.back() is read unchecked. The comma is handled here because
  // BeforeValue does nothing inside an object.
  if (levels_.back().count++ > 0) out_ += ',';
  NewLine();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
}

void Encoder::RawKey(std::string_view quoted) {
  if (levels_.back().count++ > 0) out_ += ',';
  NewLine();
  AppendStringToken(out_, quoted);
  out_ += indent_ ? ": " : ":";
}

void Encoder::EndObject() {
  const bool any = levels_.back().count > 0;
  // Popped before NewLine so that the closing brace lines up with the parent level; an empty
  // object gets no break and stays "{}".
  levels_.pop_back();
  if (any) NewLine();
  out_ += '}';
}

void Encoder::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back({true});
}

void Encoder::EndArray() {
  const bool any = levels_.back().count > 0;
  levels_.pop_back();
  if (any) NewLine();
  out_ += ']';
}

void Encoder::Json(std::string_view text, std::string_view type_name) {
  Document doc;
  // The whole text is parsed before anything is written, so invalid JSON adds nothing to out_.
  // Copy then lays the value out afresh with this encoder's own indentation.
  if (errors::Error err = Parse(text, ParseMode::kWholeText, doc)) {
    Fail(errors::New("json: error calling MarshalJSON for type " + std::string(type_name) + ": " +
                     err.Message()));
    return;
  }
  Copy(doc.root());
}

// Calls itself for nested values, going through the same Begin, End and RawKey methods as ordinary
// output, so commas and indentation match.
void Encoder::Copy(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      BeforeValue();
      AppendStringToken(out_, v.Raw());
      break;
    case Kind::kArray:
      BeginArray();
      v.ForEachChild([&](const Value& element) {
        Copy(element);
        return true;
      });
      EndArray();
      break;
    case Kind::kObject:
      BeginObject();
      v.ForEachChild([&](const Value& member) {
        RawKey(member.RawKey());
        Copy(member);
        return true;
      });
      EndObject();
      break;
    default:
      // Numbers, booleans and null keep their source spelling, so 1.0 or 1e2 passes through with
      // no rounding.
      BeforeValue();
      out_ += v.Raw();
      break;
  }
}

void Encoder::Fail(errors::Error error) {
  if (!error_) error_ = std::move(error);
}

}  // namespace lib::json
