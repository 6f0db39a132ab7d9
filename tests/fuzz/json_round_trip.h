// The property every JSON target checks: a text the reader accepts into a
// record begins with a JSON value (tests/fuzz/json_grammar.h, which knows
// nothing of the reader) and writes out (with the record's own writer) as
// one JSON value that the reader accepts again and that writes out byte for
// byte the same. Reading from a file gives what reading the text gives (a
// byte-order mark is skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "platform/file.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/json_grammar.h"
#include "tests/fuzz/scratch.h"

namespace fuzz {

template <class T, class Write>
void CheckRoundTrip(std::string_view text, Write write) {
  const lib::json::deserializerJSONImpl reader;
  T first{};
  if (reader.ReadString(&first, text)) return;
  // Without this, a text that is not JSON but reads and writes back as
  // itself would pass.
  FUZZ_CHECK(json_grammar::First(text).valid, "what is read begins with a JSON value");
  auto [bytes, err] = write(first);
  // The one refusal of the writers: a time outside years 0 to 9999, which
  // an offset can carry a time into.
  if (err) return;
  FUZZ_CHECK(json_grammar::IsWholeText(bytes), "what is written is one JSON value");
  T second{};
  const lib::errors::Error again = reader.ReadString(&second, bytes);
  FUZZ_CHECK(!again, "what was written reads back");
  auto [bytes2, err2] = write(second);
  FUZZ_CHECK(!err2, "what was read back writes again");
  FUZZ_CHECK(bytes2 == bytes, "what is read back equals what was written");
}

// ReadFile on a file of these bytes agrees with ReadString on them, the
// byte-order mark skipped. (ReadFile sets aside the largest file it reads,
// 1 MiB, at each call: a target checks this only for some inputs.)
template <class T, class Write>
void CheckFileAgrees(std::string_view bytes, const std::string& path, Write write) {
  const lib::json::deserializerJSONImpl reader;
  if (platform::WriteFile(path, std::string(bytes))) return;
  T from_file{};
  const lib::errors::Error file_err = reader.ReadFile(&from_file, path);
  std::string_view text = bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  T from_text{};
  const lib::errors::Error text_err = text.empty() ? lib::errors::Error() : reader.ReadString(&from_text, text);
  if (text.empty()) {
    FUZZ_CHECK(file_err, "an empty file is refused");
    return;
  }
  FUZZ_CHECK(static_cast<bool>(file_err) == static_cast<bool>(text_err), "the file reads as its text does");
  if (file_err) return;
  auto [a, a_err] = write(from_file);
  auto [b, b_err] = write(from_text);
  FUZZ_CHECK(static_cast<bool>(a_err) == static_cast<bool>(b_err) && a == b, "the file gives the text's record");
}

// The JSON writer of the manager's records.
struct JsonWriter {
  template <class T>
  lib::errors::Result<std::string> operator()(const T& value) const {
    return lib::json::serializerJSONImpl().WriteByteStream(value);
  }
};

}  // namespace fuzz
