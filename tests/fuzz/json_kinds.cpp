// The JSON reader into a record with a field of every kind the codec knows:
// what it reads writes back, and reads back as the same. And a type that
// reads and writes its own JSON, held to the grammar in both directions: on
// reading, in the first-value mode of every record; on writing, in the
// whole-text mode that only such a type's own text reaches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/fmt/secret.h"
#include "lib/record/record.h"
#include "lib/timeutil/timeutil.h"
#include "tests/fuzz/json_grammar.h"
#include "tests/fuzz/json_round_trip.h"

namespace {

using lib::record::Field;

// Used in Kinds as a list element, a map value and a plain member, so a nested record is read in
// all three places.
struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &Inner::Name), Field("Count", "count", &Inner::Count));
  }
};

// A type that reads and writes its own JSON: keeps the value's text.
struct Raw {
  // Starts as a valid JSON token because MarshalJSON returns it as it stands: for a record whose
  // Own was never read, an empty string would leave the key without a value.
  std::string text = "null";
  // Copies the token, since the view points into text this object doesn't own.
  void UnmarshalJSON(std::string_view token) { text = std::string(token); }
  std::string MarshalJSON() const { return text; }
};

struct Kinds {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::uint32_t U32 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string Text;
  lib::fmt::Secret Password;
  lib::timeutil::Time When;
  std::optional<int> Maybe;
  std::optional<std::string> MaybeText;
  std::vector<int> Numbers;
  std::vector<Inner> Items;
  std::map<std::string, int> Counts;
  std::map<std::string, Inner> Named;
  Inner Nested;
  Raw Own;
  std::string Hidden;
  std::string Sparse;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Flag", "flag", &Kinds::Flag), Field("I8", "i8", &Kinds::I8), Field("U8", "u8", &Kinds::U8),
        Field("I16", "i16", &Kinds::I16), Field("U16", "u16", &Kinds::U16), Field("I32", "i32", &Kinds::I32),
        Field("U32", "u32", &Kinds::U32), Field("I64", "i64", &Kinds::I64), Field("U64", "u64", &Kinds::U64),
        Field("F32", "f32", &Kinds::F32), Field("F64", "f64", &Kinds::F64), Field("Text", "text", &Kinds::Text),
        Field("Password", "password", &Kinds::Password), Field("When", "when", &Kinds::When),
        Field("Maybe", "maybe", &Kinds::Maybe), Field("MaybeText", "maybeText", &Kinds::MaybeText),
        Field("Numbers", "numbers", &Kinds::Numbers), Field("Items", "items", &Kinds::Items),
        Field("Counts", "counts", &Kinds::Counts), Field("Named", "named", &Kinds::Named),
        Field("Nested", "nested", &Kinds::Nested), Field("Own", "own", &Kinds::Own),
        Field("Hidden", "-", &Kinds::Hidden), Field("Sparse", "", &Kinds::Sparse, true));
  }
};

// The deepest nesting the reader takes.
constexpr std::size_t kMaxDepth = 10000;

void CheckOwnJson(std::string_view text) {
  namespace grammar = fuzz::json_grammar;
  const grammar::FirstValue value = grammar::First(text);
  const bool fits = value.depth <= kMaxDepth;
  const lib::json::deserializerJSONImpl reader;
  Raw read;
  const bool accepted = !reader.ReadString(&read, text);
  FUZZ_CHECK(!accepted || value.valid, "only a text that begins with a JSON value is read");
  FUZZ_CHECK(accepted || !value.valid || !fits, "a text that begins with a JSON value is read");
  // (Invalid UTF-8 would reach the reader as U+FFFD: compared for ASCII.)
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (accepted && ascii) {
    FUZZ_CHECK(read.text == text.substr(value.begin, value.end - value.begin),
               "its own reader gets the first value as written");
  }

  const bool whole = grammar::IsWholeText(text);
  auto [written, err] = lib::json::Marshal(Raw{std::string(text)});
  FUZZ_CHECK(err || whole, "only a text of one JSON value is written as its own");
  FUZZ_CHECK(!err || !whole || !fits, "a text of one JSON value is written as its own");
  if (!err) FUZZ_CHECK(grammar::IsWholeText(written), "what it writes is one JSON value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::CheckRoundTrip<Kinds>(text, fuzz::JsonWriter());
  CheckOwnJson(text);
  // Compact output reads back as the indented one does.
  const lib::json::deserializerJSONImpl reader;
  Kinds first{};
  if (reader.ReadString(&first, text)) return 0;
  auto [compact, err] = lib::json::Marshal(first);
  if (err) return 0;
  Kinds second{};
  FUZZ_CHECK(!reader.ReadString(&second, compact), "the compact text reads back");
  auto [again, err2] = lib::json::Marshal(second);
  FUZZ_CHECK(!err2 && again == compact, "the compact text reads back as the same");
  FUZZ_CHECK(compact.find('\n') == std::string::npos, "the compact text is one line");
  return 0;
}
