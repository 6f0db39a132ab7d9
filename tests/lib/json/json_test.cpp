/*
 * Checks how JSON text lands in records, how values become JSON text, and which error code a
 * failure gives. A record's Fields() tuple ties members to keys and serves both directions, so one
 * struct can be read, written and read back. The reader changes an existing object in place, so
 * the reading tests start from telling defaults and look at what stayed as well as what changed.
 * Failures are checked in two layers: CodeOf gives the outer code, InnerMessage the cause wrapped
 * inside it. Expected output is compared as exact text, through Bytes for the indented layout and
 * Marshal for the compact one. The file tests add path, size and permission cases in a temporary
 * folder.
 */
#include "lib/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apimodel/agent/health/health.h"
#include "base/strings.h"
#include "lib/errors/errors.h"
#include "lib/exception/exception.h"
#include "lib/fmt/secret.h"
#include "lib/record/record.h"
#include "lib/timeutil/timeutil.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/random.h"
#include "tests/fakes/scoped_temp_dir.h"

namespace lib::json {
namespace {

namespace fs = std::filesystem;
using lib::record::Field;
using timeutil::Time;

// ---------------------------------------------------------------- records

struct Proxy {
  std::string IP;
  int Port = 0;
  // A Field takes the member's name, its JSON key and the pointer to it. The key is what texts and
  // error messages use; the name steps in when the key is empty.
  static constexpr auto Fields() {
    return std::make_tuple(Field("IP", "ip", &Proxy::IP), Field("Port", "port", &Proxy::Port));
  }
};

// The defaults are deliberately not empty or zero: a test can then tell a field the reader left
// alone from one it set, at the top level as well as in the nested proxy.
struct Config {
  std::string AgentServiceURL = "https://default";
  int TimeoutMinute = 3;
  std::string EndPointID = "none";
  Proxy ProxySetting{"127.0.0.1", 8080};
  fmt::Secret Password;
  static constexpr auto Fields() {
    return std::make_tuple(Field("AgentServiceURL", "agentServiceURL", &Config::AgentServiceURL),
                           Field("TimeoutMinute", "timeoutMinute", &Config::TimeoutMinute),
                           Field("EndPointID", "endPointID", &Config::EndPointID),
                           Field("ProxySetting", "proxySetting", &Config::ProxySetting),
                           Field("Password", "password", &Config::Password));
  }
};

// Reads its own JSON, the way the logger's level does.
struct Level {
  std::string token;  // what UnmarshalJSON was given
  // The quotes are part of the value, because MarshalJSON returns finished JSON and not a string
  // still to be quoted. Reading fills token and leaves value alone, so a round trip has to copy
  // one to the other.
  std::string value = "\"INFO\"";
  void UnmarshalJSON(std::string_view raw) { token = std::string(raw); }
  std::string MarshalJSON() const { return value; }
};

// The plain field stands behind the self-reading one on purpose: if the token were cut too short
// or too long, the number after it would not arrive.
struct WithLevel {
  Level level;
  int after = 0;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Level", "level", &WithLevel::level),
                           Field("After", "after", &WithLevel::after));
  }
};

struct Stamp {
  Time at;
  std::string note;
  static constexpr auto Fields() {
    return std::make_tuple(Field("At", "at", &Stamp::at), Field("Note", "note", &Stamp::note));
  }
};

// Gives the empty string when there is no error, which lets the tables below use "" as the
// expected code of a success.
std::string CodeOf(const errors::Error& err) { return exception::CodeOf(err); }
// An empty result has two meanings: the error is not one of the library's exceptions, or it wraps
// nothing. Check CodeOf as well where the difference matters.
std::string InnerMessage(const errors::Error& err) {
  const exception::Exception* e = exception::As(err);
  return e != nullptr && e->GetInnerError() ? e->GetInnerError().Message() : std::string();
}

const deserializerJSONImpl kReader;
const serializerJSONImpl kWriter;

// Uses EXPECT and not ASSERT because a fatal assertion cannot be used in a function that returns a
// value; after a failed write the test goes on with whatever bytes came back.
std::string Bytes(const Encodable& value) {
  auto [bytes, err] = kWriter.WriteByteStream(value);
  EXPECT_FALSE(err) << err.Message();
  return bytes;
}

// ---------------------------------------------------------------- reading

TEST(JsonRead, StreamErrorsByCode) {
  struct Case {
    std::string data;
    std::string_view code;
  };
  // Three outcomes by what the text begins with. No characters at all is a blank string; nothing
  // but JSON blanks, or a closing bracket or brace as the first other character, is an invalid
  // stream; anything else reaches the parser, whose refusal is a failed deserialization.
  const Case cases[] = {
      {"", kBlankString},
      {"   ", kInvalidStream},
      {" \t\r\n", kInvalidStream},
      {"]", kInvalidStream},
      {"\n  } {}", kInvalidStream},
      {"{", kFailedToDeserialize},
      {"{\"endPointID\": }", kFailedToDeserialize},
      {"\f{}", kFailedToDeserialize},  // form feed is not a blank of JSON
      {"nul", kFailedToDeserialize},
      // A text is not a file: its byte-order mark is not skipped.
      {"\xEF\xBB\xBF{}", kFailedToDeserialize},
      {"\xEF\xBB\xBF", kFailedToDeserialize},
  };
  for (const Case& c : cases) {
    // The brackets make an empty or blank text visible in the failure output.
    SCOPED_TRACE("[" + c.data + "]");
    Config config;
    const errors::Error err = kReader.ReadString(&config, c.data);
    EXPECT_EQ(CodeOf(err), c.code);
    // The parser's refusal carries a cause; the codes found by looking at the start of the text
    // carry none.
    if (c.code == kFailedToDeserialize) {
      EXPECT_NE(InnerMessage(err), "") << "the reader's error is the inner error";
    } else {
      EXPECT_EQ(InnerMessage(err), "");
    }
    EXPECT_EQ(config.EndPointID, "none");
  }
}

TEST(JsonRead, ByteOrderMarkNamesTheCharacter) {
  Config config;
  const errors::Error err = kReader.ReadString(&config, "\xEF\xBB\xBF{\"endPointID\":\"x\"}");
  // The message names the first byte alone, 0xEF, as the character U+00EF, and that character is
  // C3 AF in UTF-8. The other two bytes of the mark are not reported.
  EXPECT_EQ(InnerMessage(err), "invalid character '\xC3\xAF' looking for beginning of value");
  EXPECT_EQ(config.EndPointID, "none");
}

TEST(JsonRead, NullTargetIsRefusedBeforeTheStream) {
  Config* none = nullptr;
  // The blank text would give kInvalidStream by itself, and the empty one two lines down
  // kBlankString. Getting the pointer's code for both shows that the target is checked first.
  EXPECT_EQ(CodeOf(kReader.ReadString(none, "   ")), kNotAPointerOrNil);
  EXPECT_EQ(CodeOf(kReader.ReadString(nullptr, "{}")), kNotAPointerOrNil);
  EXPECT_EQ(CodeOf(Deserialize(none, "")), kNotAPointerOrNil);
  EXPECT_EQ(InnerMessage(Deserialize(none, "")), "");
}

TEST(JsonRead, KeysMatchExactlyThenIgnoringCase) {
  Config config;
  // Three things in one read: a key in the wrong case finds its field, an unknown key is passed
  // over together with its nested value, and an object under a known key fills the nested record
  // by the same rules.
  ASSERT_FALSE(kReader.ReadString(
      &config,
      R"({"ENDPOINTID": "e1", "unknown": {"deep": [1, 2]}, "proxysetting": {"IP": "127.0.0.2"}})"));
  EXPECT_EQ(config.EndPointID, "e1");
  EXPECT_EQ(config.ProxySetting.IP, "127.0.0.2");
  EXPECT_EQ(config.ProxySetting.Port, 8080) << "missing key keeps the default";
  EXPECT_EQ(config.AgentServiceURL, "https://default");
  EXPECT_EQ(config.TimeoutMinute, 3);

  // Two fields whose keys differ only in case: the exact one wins, a key in
  // neither spelling goes to the first declared.
  struct Twins {
    std::string lower, upper;
    static constexpr auto Fields() {
      return std::make_tuple(Field("Lower", "name", &Twins::lower),
                             Field("Upper", "NAME", &Twins::upper));
    }
  };
  Twins twins;
  // If case were ignored from the start, "NAME" would go to lower and then be overwritten by "x",
  // leaving upper empty. The exact match has to be tried over all fields before the loose one.
  ASSERT_FALSE(kReader.ReadString(&twins, R"({"NAME": "u", "Name": "x"})"));
  EXPECT_EQ(twins.upper, "u");
  EXPECT_EQ(twins.lower, "x");

  // Keys that reach the same field: the later one wins.
  ASSERT_FALSE(kReader.ReadString(&config, R"({"endPointID": "a", "endpointid": "b"})"));
  EXPECT_EQ(config.EndPointID, "b");
}

TEST(JsonRead, WrongTypeKeepsThatFieldAndTheOtherKeysLand) {
  Config config;
  // Two values have the wrong type, timeoutMinute and proxySetting.port, and valid keys stand
  // before, between and after them. The read carries on past both and returns the first as its
  // error.
  const errors::Error err = kReader.ReadString(&config, R"({
      "agentServiceURL": "https://agent",
      "timeoutMinute": "5",
      "proxySetting": {"ip": "127.0.0.2", "port": true},
      "endPointID": "e1",
      "password": "p@ss"
  })");
  // An error with this code does not mean an untouched target: after a wrong type the other fields
  // have changed, after a syntax error none have. A caller that needs all or nothing must read
  // into a fresh object.
  EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
  EXPECT_EQ(InnerMessage(err),
            "json: cannot unmarshal string into field timeoutMinute of type int32")
      << "the first wrong type is reported";
  EXPECT_EQ(config.TimeoutMinute, 3);
  EXPECT_EQ(config.AgentServiceURL, "https://agent");
  EXPECT_EQ(config.ProxySetting.IP, "127.0.0.2");
  EXPECT_EQ(config.ProxySetting.Port, 8080);
  EXPECT_EQ(config.EndPointID, "e1");
  EXPECT_EQ(config.Password.Reveal(), "p@ss");

  Config nested;
  // Nested keys are joined with a dot, and the refused number is quoted as it was spelled.
  // Strings, arrays and the like are named by kind only.
  EXPECT_EQ(InnerMessage(kReader.ReadString(&nested, R"({"proxySetting": {"port": 1.5}})")),
            "json: cannot unmarshal number 1.5 into field proxySetting.port of type int32");
  Config top;
  // With no field to name, the message speaks of a value, and a struct with Fields() is called a
  // record.
  EXPECT_EQ(InnerMessage(kReader.ReadString(&top, "[1]")),
            "json: cannot unmarshal array into value of type record");
}

TEST(JsonRead, SyntaxErrorAnywhereAppliesNothing) {
  Config config;
  // The fault is the comma before the closing brace, after two pairs that are valid by themselves.
  // Neither may land, so the syntax must be settled before the first field is assigned.
  const errors::Error err =
      kReader.ReadString(&config, "{\"endPointID\": \"e1\",\n\"timeoutMinute\": 5,\n}");
  EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
  EXPECT_EQ(config.EndPointID, "none");
  EXPECT_EQ(config.TimeoutMinute, 3);
}

TEST(JsonRead, OnlyTheFirstValueIsRead) {
  // What follows the first value is not even looked at for syntax: a second object, stray
  // brackets, an open array. The NUL is added as a counted string because inside a literal it
  // would end the text early.
  const std::string texts[] = {
      R"({"endPointID": "e1"} {"endPointID": "e2"})",
      R"({"endPointID": "e1"}garbage ] }{)",
      "\r\n\t {\"endPointID\": \"e1\"}\n\n[",
      R"({"endPointID": "e1"})" + std::string(1, '\0') + "garbage",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Config config;
    EXPECT_FALSE(kReader.ReadString(&config, text));
    EXPECT_EQ(config.EndPointID, "e1");
  }
  int number = 0;
  // A bare number has no closing character; the blank ends it, and 34 is ignored like any other
  // trailing text.
  EXPECT_FALSE(kReader.ReadString(&number, "12 34"));
  EXPECT_EQ(number, 12);
}

TEST(JsonRead, NumbersMustFitTheField) {
  struct Numbers {
    // Every member starts at 7, so a refused number that was stored as 0 or cut to fit would show.
    int i = 7;
    std::int64_t i64 = 7;
    unsigned u = 7;
    std::uint8_t u8 = 7;
    double d = 7;
    float f = 7;
    static constexpr auto Fields() {
      return std::make_tuple(Field("I", "i", &Numbers::i), Field("I64", "i64", &Numbers::i64),
                             Field("U", "u", &Numbers::u), Field("U8", "u8", &Numbers::u8),
                             Field("D", "d", &Numbers::d), Field("F", "f", &Numbers::f));
    }
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // The first row holds the limits of the types, and the refused rows go just past them:
  // 2147483648 is one above the largest int, 256 one above the largest uint8. Integer fields go by
  // spelling, so 1.0 and 1e2 are refused although their values are whole. For floating types too
  // large is an error, as 1e39 is for a float, while too small quietly becomes zero.
  const Case cases[] = {
      {R"({"i": -2147483648, "i64": 9223372036854775807, "u": 4294967295, "u8": 255})", true},
      {R"({"i": -0, "d": -1.5e300, "f": 3.5})", true},
      {R"({"d": 1e-400, "f": 1e-50})", true},  // too small for the type: zero
      {R"({"i": 2147483648})", false},
      {R"({"i64": 9223372036854775808})", false},
      {R"({"i": 1.0})", false},
      {R"({"i": 1e2})", false},
      {R"({"u": -1})", false},
      {R"({"u8": 256})", false},
      {R"({"f": 1e39})", false},
      {R"({"d": "1"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Numbers n;
    const errors::Error err = kReader.ReadString(&n, c.text);
    EXPECT_EQ(CodeOf(err), c.ok ? "" : kFailedToDeserialize) << InnerMessage(err);
  }
  Numbers n;
  // The i64 value is one beyond 2^53 in size, where doubles hold even numbers only. A detour
  // through double would give -9007199254740992.
  ASSERT_FALSE(kReader.ReadString(
      &n, R"({"i": -12, "i64": -9007199254740993, "u": 12, "d": 0.1, "f": 0.1})"));
  EXPECT_EQ(n.i, -12);
  EXPECT_EQ(n.i64, -9007199254740993LL) << "integers are not routed through double";
  EXPECT_EQ(n.u, 12u);
  EXPECT_EQ(n.d, 0.1);
  EXPECT_EQ(n.f, 0.1f);
  Numbers tiny;
  ASSERT_FALSE(kReader.ReadString(&tiny, R"({"d": -1e-400, "u8": 1, "i": 2})"));
  EXPECT_EQ(tiny.d, 0.0);
  // Negative and positive zero compare equal, so the check above would pass for either; signbit
  // shows that the minus survived the rounding to zero.
  EXPECT_TRUE(std::signbit(tiny.d));
  Numbers wrong;
  // The fraction is refused for i, which keeps 7, and u behind it is still read.
  EXPECT_TRUE(kReader.ReadString(&wrong, R"({"i": 1.5, "u": 3})"));
  EXPECT_EQ(wrong.i, 7);
  EXPECT_EQ(wrong.u, 3u);
}

TEST(JsonRead, ContainersOptionalsAndNull) {
  struct Box {
    // Three elements at the start against two in the text, so that both the reuse of the first two
    // and the removal of the third can be seen.
    std::vector<Proxy> list{{"old", 1}, {"old2", 2}, {"old3", 3}};
    std::map<std::string, int> map{{"keep", 1}, {"b", 1}};
    std::optional<int> maybe;
    std::optional<int> cleared = 5;
    bool flag = false;
    std::string text = "default";
    std::vector<int> gone{1, 2};
    static constexpr auto Fields() {
      return std::make_tuple(Field("List", "list", &Box::list), Field("Map", "map", &Box::map),
                             Field("Maybe", "maybe", &Box::maybe),
                             Field("Cleared", "cleared", &Box::cleared),
                             Field("Flag", "flag", &Box::flag), Field("Text", "text", &Box::text),
                             Field("Gone", "gone", &Box::gone));
    }
  };
  Box box;
  // Null acts by the kind of field: it clears an optional, empties a list and leaves a plain
  // string as it was.
  ASSERT_FALSE(kReader.ReadString(&box, R"({
      "list": [{"ip": "a"}, {"port": 9}],
      "map": {"b": 2, "c": 3},
      "maybe": 4, "cleared": null,
      "flag": true, "text": null, "gone": null
  })"));
  ASSERT_EQ(box.list.size(), 2u);
  EXPECT_EQ(box.list[0].IP, "a");
  EXPECT_EQ(box.list[0].Port, 1) << "elements already there are read into";
  EXPECT_EQ(box.list[1].IP, "old2");
  EXPECT_EQ(box.list[1].Port, 9);
  // Maps are merged: "b" is overwritten, "c" added, and "keep" stays although the text does not
  // mention it. A list, in contrast, takes the length of the array.
  EXPECT_EQ(box.map, (std::map<std::string, int>{{"keep", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(box.maybe, 4);
  EXPECT_EQ(box.cleared, std::nullopt);
  EXPECT_TRUE(box.flag);
  EXPECT_EQ(box.text, "default") << "null leaves a plain field unchanged";
  EXPECT_TRUE(box.gone.empty()) << "null empties a list";

  Box wrong;
  // Each value is of the wrong kind for its field. The containers keep their three and two
  // entries, so nothing may be cleared before the kind of the value is known.
  EXPECT_EQ(CodeOf(kReader.ReadString(&wrong, R"({"list": {}, "map": [], "flag": 1, "text": 5})")),
            kFailedToDeserialize);
  EXPECT_EQ(wrong.list.size(), 3u);
  EXPECT_EQ(wrong.map.size(), 2u);
  EXPECT_FALSE(wrong.flag);
  EXPECT_EQ(wrong.text, "default");
}

TEST(JsonRead, StringsAreUnescapedAndInvalidUtf8BecomesReplacement) {
  Config config;
  ASSERT_FALSE(kReader.ReadString(
      &config,
      "{\"endPointID\": \"a\\u00e9\\n\\\"\\ud83d\\ude00\", \"agentServiceURL\": \"x\xFFy\"}"));
  EXPECT_EQ(config.EndPointID, "a\xC3\xA9\n\"\xF0\x9F\x98\x80");
  EXPECT_EQ(config.AgentServiceURL, "x\xEF\xBF\xBDy");
}

TEST(JsonRead, OwnReaderGetsTheTokenAsWritten) {
  struct Case {
    std::string text;
    std::string token;
  };
  // Blanks around the value are dropped and those inside it kept. Escapes are not decoded, 1.50
  // keeps its last zero and -0 its sign. Null is handed over as a token too, where a plain field
  // would just be left unchanged.
  const Case cases[] = {
      {R"({"level":   "deBug"  , "after": 1})", R"("deBug")"},
      {R"({"level": "a\"b\u0041", "after": 1})", R"("a\"b\u0041")"},
      {R"({"level": 1.50, "after": 1})", "1.50"},
      {R"({"level": -0, "after": 1})", "-0"},
      {R"({"level": null, "after": 1})", "null"},
      {R"({"level": { "a" : [1, {}] }, "after": 1})", R"({ "a" : [1, {}] })"},
      {R"({"level":[],"after":1})", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WithLevel w;
    ASSERT_FALSE(kReader.ReadString(&w, c.text));
    EXPECT_EQ(w.level.token, c.token);
    EXPECT_EQ(w.after, 1);
  }
  // At the top level the token ends where the number's grammar ends it.
  Level top;
  // The exponent is complete after 999, so the second E begins text that is ignored here. As a
  // member of an object the same spelling is an error, since a comma or a brace has to follow the
  // number.
  ASSERT_FALSE(kReader.ReadString(&top, "-1e999E+1"));
  EXPECT_EQ(top.token, "-1e999");
}

TEST(JsonRead, TimesAreRfc3339Texts) {
  Stamp stamp;
  ASSERT_FALSE(kReader.ReadString(&stamp, R"({"at": "2025-06-18T19:54:36.25+02:00"})"));
  // The offset is taken off when the time is printed: 19:54:36.25 at +02:00 is 17:54:36.25 in UTC.
  EXPECT_EQ(stamp.at.RFC3339(), "2025-06-18T17:54:36.25Z");

  // The same stamp is read again, so an unchanged result shows that null keeps the earlier time
  // and does not reset it.
  ASSERT_FALSE(kReader.ReadString(&stamp, R"({"at": null})"));
  EXPECT_EQ(stamp.at.RFC3339(), "2025-06-18T17:54:36.25Z");

  // A time that cannot be read ends the read where it stands.
  const char* bad[] = {R"({"note": "before", "at": "2025-13-01T00:00:00Z", "note": "after"})",
                       R"({"note": "before", "at": 1750268076, "note": "after"})"};
  // One text has month 13, the other a number where a string is needed.
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Stamp s;
    const errors::Error err = kReader.ReadString(&s, text);
    EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
    EXPECT_NE(InnerMessage(err), "");
    EXPECT_TRUE(s.at.IsZero());
    // The second "note" never lands. This differs from a wrong type in a number or string field,
    // after which the later keys are still read.
    EXPECT_EQ(s.note, "before");
  }
}

// What stands under a key that no field reads never spoils the read: the
// known keys around it land and the read succeeds.
TEST(JsonRead, AnyValueUnderAnUnknownKeyIsSkipped) {
  // Numbers too large or too small for a double, long runs of digits, and halves of surrogate
  // pairs in values and in keys. The last row is 9999 nested arrays, which with the object around
  // them make exactly the 10000 levels the reader allows.
  const std::string values[] = {
      "1e400",
      "-1e400",
      "1e-400",
      std::string(400, '9'),
      "[1e400, {\"a\": -" + std::string(500, '7') + ".5e+99999}]",
      R"("\ud800")",
      R"("\udc00\ud800x\ud800\u0041")",
      R"({"\ud83d": "\ude00", "k\ud800": ["\udfff"]})",
      R"("\ud83d\ude00 \u00e9 \\ud800 \\\"")",
      std::string(10000 - 1, '[') + std::string(10000 - 1, ']'),
  };
  for (const std::string& value : values) {
    // Cut to 80 characters because the longest value has almost 20000.
    SCOPED_TRACE(value.substr(0, 80));
    Config config;
    // One known key before the odd value and one after it: the first shows that nothing was thrown
    // away, the second that the reader found the right end of the value.
    const errors::Error err = kReader.ReadString(
        &config, "{\"endPointID\": \"e1\", \"x\": " + value + ", \"timeoutMinute\": 9}");
    EXPECT_FALSE(err) << InnerMessage(err);
    EXPECT_EQ(config.EndPointID, "e1");
    EXPECT_EQ(config.TimeoutMinute, 9);
  }
}

// The same values under known keys follow the rules of their fields.
TEST(JsonRead, OutOfRangeNumbersAndLoneSurrogatesUnderKnownKeys) {
  struct Numbers {
    double d = 7;
    int i = 7;
    std::string text = "t";
    static constexpr auto Fields() {
      return std::make_tuple(Field("D", "d", &Numbers::d), Field("I", "i", &Numbers::i),
                             Field("Text", "text", &Numbers::text));
    }
  };
  // This object is used for several reads in a row, so later checks rely on d and i still being 7
  // after the refusals.
  Numbers n;
  errors::Error err = kReader.ReadString(&n, R"({"d": 1e400, "i": 1e400, "text": "a"})");
  EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
  // Both numbers are refused and the first is the one reported. The message calls a double float64
  // and an int int32.
  EXPECT_EQ(InnerMessage(err), "json: cannot unmarshal number 1e400 into field d of type float64");
  EXPECT_EQ(n.d, 7);
  EXPECT_EQ(n.i, 7);
  EXPECT_EQ(n.text, "a") << "the other keys still land";

  err = kReader.ReadString(&n, "{\"i\": -" + std::string(400, '9') + "}");
  EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
  EXPECT_EQ(n.i, 7);

  // A lone surrogate is invalid UTF-16, read as U+FFFD like invalid UTF-8;
  // a pair is one character.
  ASSERT_FALSE(kReader.ReadString(&n, R"({"text": "a\ud800b\udc00\ud83d\ude00\ud800"})"));
  EXPECT_EQ(n.text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
  ASSERT_FALSE(kReader.ReadString(&n, R"({"text": "\\ud800\\\"\ud800"})"));
  EXPECT_EQ(n.text, "\\ud800\\\"\xEF\xBF\xBD") << "an escaped backslash begins no escape";

  // A type reading its own JSON gets the token as written.
  WithLevel w;
  ASSERT_FALSE(kReader.ReadString(&w, R"({"level": [1e400, "\ud800"], "after": 1})"));
  // Neither the range of a number nor the pairing of surrogates is judged here; the type receives
  // both untouched and decides for itself.
  EXPECT_EQ(w.level.token, R"([1e400, "\ud800"])");
  EXPECT_EQ(w.after, 1);
}

// What the parser refuses stays refused, however near it stands to the
// values above.
TEST(JsonRead, MalformedNumbersAndEscapesStillFail) {
  // Skipping the value of an unknown key still checks its grammar. Each text is a small step from
  // a valid one: a digit missing from an escape or an exponent, a zero in front, a comma too many
  // or too few, a raw line break inside a string.
  const char* texts[] = {
      R"({"x": 01e400})",      R"({"x": 1e400.})",       R"({"x": -e400})",
      R"({"x": 1e+})",         R"({"x": "\ud80"})",      R"({"x": "\ud800)",
      R"({"x": "\uzzzz"})",    R"({"x": "\q"})",         R"({"x": 1e400 1})",
      R"({"x": [1e400,]})",    "{\"x\": \"\\ud800\n\"}",
      // The number's token ends where it ends as written, and its sign stays.
      R"({"x": 1e400E+1})",    R"({"x": [1e400e5]})",    R"({"x": --1e400})",
      R"({"x": 1e-400.5})",    R"({"x": -01e400})",      R"({"x": 1e400"a"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Config config;
    const errors::Error err = kReader.ReadString(&config, text);
    EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
    EXPECT_NE(InnerMessage(err), "");
  }
}

// The health file as the manager reads it: a number beyond a double under a
// key that no field reads does not spoil it, and a text that is not JSON is
// refused whatever numbers it holds.
TEST(JsonRead, HealthFileWithNumbersBeyondADouble) {
  // Ends right after the colon, so a case supplies the value of "pad" and the closing brace is
  // added at the read.
  const std::string head =
      R"({"timestampUTC":"2024-01-01T00:00:00Z","recommendedAction":"NoAction","pad":)";
  struct Case {
    std::string pad;
    bool json;
    const char* quoted = "";  // what the error says it last read: the file's own bytes
  };
  // The refused rows show how far the parser got: in 1e999E+1 it stops at the second E, in --1e400
  // at the second minus. A row with json set to false needs its excerpt, because searching for an
  // empty one would succeed in any message.
  const Case cases[] = {
      {"1e999", true},
      {"[-1e999, 1e-999]", true},
      {"1e999E+1", false, "last read: '1e999E'"},
      {"--1e400", false, "last read: '--'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    health::AgentHealth h;
    const errors::Error err = kReader.ReadString(&h, head + c.pad + "}");
    if (c.json) {
      EXPECT_FALSE(err) << InnerMessage(err);
      EXPECT_EQ(h.RecommendedAction, health::noAction);
      EXPECT_EQ(h.TimestampUTC.RFC3339(), "2024-01-01T00:00:00Z");
    } else {
      EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
      EXPECT_NE(InnerMessage(err).find(c.quoted), std::string::npos) << InnerMessage(err);
      // The action stood before the bad number, yet it is still empty: a syntax error leaves the
      // record as it was, even for keys already passed.
      EXPECT_EQ(h.RecommendedAction, "");
    }
  }
}

TEST(JsonRead, DeepNestingAndLargeDocuments) {
  // Nesting costs no stack in the reader, and it is bounded: 10000 levels
  // read, one more is refused.
  const auto nested = [](std::size_t depth) {
    // The outer object counts as one level, hence depth - 1 arrays inside it. The depth must be at
    // least 1, because zero would wrap round to a huge length.
    return "{\"unknown\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           ", \"endPointID\": \"e\"}";
  };
  Config config;
  ASSERT_FALSE(kReader.ReadString(&config, nested(10000)));
  EXPECT_EQ(config.EndPointID, "e");
  Config too_deep;
  const errors::Error err = kReader.ReadString(&too_deep, nested(10001));
  EXPECT_EQ(CodeOf(err), kFailedToDeserialize);
  EXPECT_EQ(InnerMessage(err), "exceeded max depth");
  EXPECT_EQ(too_deep.EndPointID, "none");
  // Here the brackets are never closed either, and either fault would give this code. The point is
  // that 200000 levels end in an error and not in a crash.
  EXPECT_EQ(CodeOf(kReader.ReadString(&too_deep, std::string(200000, '['))),
            kFailedToDeserialize);

  // The string alone is 1048576 characters long, so the whole text exceeds the size limit for
  // files. That limit does not apply to text already in memory.
  const std::string big(1 << 20, 'x');
  ASSERT_FALSE(kReader.ReadString(&config, "{\"endPointID\": \"" + big + "\"}"));
  EXPECT_EQ(config.EndPointID.size(), big.size());
}

// ---------------------------------------------------------------- writing

struct Inner {
  std::string name;
  std::vector<int> ids;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &Inner::name), Field("IDs", "ids", &Inner::ids));
  }
};

struct Empty {
  // An empty tuple still makes this a record, written as {} and not as null.
  static constexpr auto Fields() { return std::tuple<>(); }
};

// One member for each rule of the layout. The names are not in alphabetical order, so the expected
// text shows that record fields keep the order of their declaration.
struct Report {
  std::string zeta = "z";
  int count = 2;
  Inner inner{"a<b>&c", {1, 2}};
  Empty nothing;
  std::vector<std::string> none;
  // Listed as b, a but written as a, b, because std::map keeps its keys sorted.
  std::map<std::string, bool> flags{{"b", true}, {"a", false}};
  Time at = Time::FromUnixNanos(1750269276250000000);
  double ratio = 0.5;
  std::optional<int> missing;
  Level level;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Zeta", "zeta", &Report::zeta), Field("Count", "count", &Report::count),
        Field("Inner", "inner", &Report::inner), Field("Nothing", "nothing", &Report::nothing),
        Field("None", "none", &Report::none), Field("Flags", "flags", &Report::flags),
        Field("At", "at", &Report::at), Field("Ratio", "ratio", &Report::ratio),
        Field("Missing", "missing", &Report::missing), Field("Level", "level", &Report::level));
  }
};

TEST(JsonWrite, IndentedLayout) {
  // Three blanks are added per level, empty objects and arrays stay on one line, an optional
  // without a value is null, and one line break ends the text. The quarter of a second is written
  // .25, without the zeros behind it.
  EXPECT_EQ(Bytes(Report{}),
            "{\n"
            "   \"zeta\": \"z\",\n"
            "   \"count\": 2,\n"
            "   \"inner\": {\n"
            "      \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "      \"ids\": [\n"
            "         1,\n"
            "         2\n"
            "      ]\n"
            "   },\n"
            "   \"nothing\": {},\n"
            "   \"none\": [],\n"
            "   \"flags\": {\n"
            "      \"a\": false,\n"
            "      \"b\": true\n"
            "   },\n"
            "   \"at\": \"2025-06-18T17:54:36.25Z\",\n"
            "   \"ratio\": 0.5,\n"
            "   \"missing\": null,\n"
            "   \"level\": \"INFO\"\n"
            "}\n");
}

TEST(JsonWrite, OneTextFieldWithLessThan) {
  struct Note {
    std::string text = "a<b";
    static constexpr auto Fields() { return std::make_tuple(Field("Text", "text", &Note::text)); }
  };
  EXPECT_EQ(Bytes(Note{}), "{\n   \"text\": \"a\\u003cb\"\n}\n");
  EXPECT_EQ(Bytes(Empty{}), "{}\n");
  EXPECT_EQ(Bytes(std::vector<int>{}), "[]\n");
  // An empty array stays closed up inside another array too, while the 1 stands two levels deep,
  // at six blanks.
  EXPECT_EQ(Bytes(std::vector<std::vector<int>>{{}, {1}}), "[\n   [],\n   [\n      1\n   ]\n]\n");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      // Invalid UTF-8: each bad byte becomes U+FFFD.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // For a plain string the two writers differ by the final line break alone, so one table serves
    // both.
    EXPECT_EQ(Bytes(c.in), c.out + "\n");
    EXPECT_EQ(Marshal(c.in).value(), c.out);
  }
  // Keys are escaped too.
  EXPECT_EQ(Marshal(std::map<std::string, int>{{"<k>", 1}}).value(), R"({"\u003ck\u003e":1})");
}

TEST(JsonWrite, NumbersAndTimes) {
  struct Case {
    double value;
    std::string text;
  };
  // The notation changes with the size: 1e-6 and 1e20 are written out in full, 1e-7 and 1e21 with
  // an exponent. A positive exponent carries a plus and a single digit is not padded. Whole values
  // have no decimal point, and negative zero keeps its sign.
  const Case cases[] = {
      {1.0, "1"},           {-0.0, "-0"},
      {0.1, "0.1"},         {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},   {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},      {1.2345e300, "1.2345e+300"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Marshal(c.value).value(), c.text);
  }
  // Widened to double first, 0.1f would come out as 0.10000000149011612.
  EXPECT_EQ(Marshal(0.1f).value(), "0.1") << "float is written at its own precision";
  EXPECT_EQ(Marshal(1e-7f).value(), "1e-7");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit integer, so
  // the smallest value cannot be spelled with a minus in front.
  EXPECT_EQ(Marshal(std::int64_t{-9223372036854775807 - 1}).value(), "-9223372036854775808");
  EXPECT_EQ(Marshal(std::uint64_t{18446744073709551615u}).value(), "18446744073709551615");

  struct TimeCase {
    std::string in, out;
  };
  // Zeros at the end of the fraction are dropped, and the point with them when nothing is left:
  // .250 becomes .25 and .000000000 disappears. Nine digits are kept in full. Times before 1970
  // and in year 1 go through the same path.
  const TimeCase times[] = {
      {"2025-06-18T17:54:36.250Z", "2025-06-18T17:54:36.25Z"},
      {"2025-06-18T17:54:36.000000000Z", "2025-06-18T17:54:36Z"},
      {"2025-06-18T17:54:36.123456789Z", "2025-06-18T17:54:36.123456789Z"},
      {"1969-07-20T20:17:40.5Z", "1969-07-20T20:17:40.5Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const TimeCase& c : times) {
    SCOPED_TRACE(c.in);
    Stamp stamp;
    stamp.at = Time::FromUnixNanos(1);  // not the zero time, so reading it is seen
    ASSERT_FALSE(kReader.ReadString(&stamp, "{\"at\": \"" + c.in + "\"}"));
    const std::string text = Bytes(stamp);
    EXPECT_EQ(text, "{\n   \"at\": \"" + c.out + "\",\n   \"note\": \"\"\n}\n");
    Stamp again;
    again.at = Time::FromUnixNanos(1);
    ASSERT_FALSE(kReader.ReadString(&again, text));
    // Compares the times and not the texts, so a loss of precision on the way out and back would
    // be caught.
    EXPECT_EQ(again.at, stamp.at);
  }
  EXPECT_TRUE(Time().IsZero());
  // A default Time is the first moment of year 1, not of 1970, and it is written like any other
  // time.
  EXPECT_EQ(Marshal(Time()).value(), "\"0001-01-01T00:00:00Z\"");
}

TEST(JsonWrite, ValuesThatCannotBeWritten) {
  struct Bad {
    // Comes before the failing number, so part of the record can be written before the fault is
    // met. The tests then demand an empty text, not a half-finished one.
    std::string before = "b";
    double value;
    static constexpr auto Fields() {
      return std::make_tuple(Field("Before", "before", &Bad::before),
                             Field("Value", "value", &Bad::value));
    }
  };
  struct Case {
    double value;
    std::string inner;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    auto [bytes, err] = kWriter.WriteByteStream(Bad{"b", c.value});
    EXPECT_EQ(CodeOf(err), kFailedToSerialize);
    EXPECT_EQ(InnerMessage(err), c.inner);
    EXPECT_EQ(bytes, "");
    auto [text, merr] = Marshal(Bad{"b", c.value});
    EXPECT_EQ(CodeOf(merr), kFailedToSerialize);
    EXPECT_EQ(text, "");
  }
  // RFC 3339 has room for four digits of the year, so the year 10000 has no valid spelling and is
  // refused.
  const Time year10000 = Time::FromCivil({10000, 1, 1, 0, 0, 0, 0});
  EXPECT_EQ(CodeOf(kWriter.WriteByteStream(year10000).error()), kFailedToSerialize);

  Level broken;
  broken.value = "{\"a\": }";
  EXPECT_EQ(CodeOf(kWriter.WriteByteStream(broken).error()), kFailedToSerialize);
  // Two values in a row. The reader would take the 1 and ignore the rest; a type's own text has to
  // be one value from end to end.
  broken.value = "1 2";
  EXPECT_EQ(CodeOf(kWriter.WriteByteStream(broken).error()), kFailedToSerialize);
}

// A type's own text is read whole: one value with blanks around it at most.
// A NUL does not end it, though it ends the parser's input.
TEST(JsonWrite, OwnWriterTextIsOneWholeValue) {
  const std::string nul(1, '\0');
  // The doubled backslash is meant: the message spells the NUL as the four visible characters
  // \x00.
  const std::string after_value =
      "json: error calling MarshalJSON for type value: invalid character '\\x00' after "
      "top-level value";
  struct Case {
    std::string value;
    bool written;
    std::string inner;  // when refused: the error, or empty for the parser's own
  };
  // The place of the NUL decides the message. Behind a complete value it is reported as text after
  // the value; before the value or inside it the parser fails by itself, and only the code is
  // checked. In the first row the blanks go and the numbers stay as spelled, although no double
  // can hold 1e999.
  const Case cases[] = {
      {" [1e999, -1e-999]\r\n", true, ""},
      {"[1]" + nul + "garbage", false, after_value},
      {"[1] " + nul, false, after_value},
      {"\"x\"\n" + nul + "\n", false, after_value},
      {nul + "[1]", false, ""},
      {"[1" + nul + "]", false, ""},
      {"[1e999E+1]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WithLevel w;
    w.level.value = c.value;
    auto [text, err] = Marshal(w);
    if (c.written) {
      EXPECT_FALSE(err) << err.Message();
      // This expected text fits the single accepted row. Another accepted row would need its own.
      EXPECT_EQ(text, R"({"level":[1e999,-1e-999],"after":0})");
    } else {
      EXPECT_EQ(CodeOf(err), kFailedToSerialize);
      if (!c.inner.empty()) {
        EXPECT_EQ(InnerMessage(err), c.inner);
      }
      EXPECT_EQ(text, "");
    }
  }

  // What such a field reads it writes back as it was.
  WithLevel w;
  // Inside quotes 1e999E+1 is ordinary text and passes. The last check of this test drops the
  // quotes, and the same characters are refused as a number.
  ASSERT_FALSE(kReader.ReadString(&w, R"({"level": [1e999, "1e999E+1"], "after": 1})"));
  w.level.value = w.level.token;
  EXPECT_EQ(Marshal(w).value(), R"({"level":[1e999,"1e999E+1"],"after":1})");
  EXPECT_EQ(CodeOf(kReader.ReadString(&w, R"({"level": [1e999E+1], "after": 1})")),
            kFailedToDeserialize);
}

TEST(JsonWrite, OwnWriterTextIsLaidOutAndEscaped) {
  Level level;
  // The writer lays the text out again but does not reinterpret it: the keys stay in the order b,
  // a, c, 2.50 keeps its zero, and escapes already there are not decoded. Only the raw < is newly
  // escaped, and blanks outside strings are replaced by the layout.
  level.value = R"( {"b":[1, 2.50,{}], "a" :"x<y\u0041\u2028", "c": {}} )";
  EXPECT_EQ(Bytes(level),
            "{\n"
            "   \"b\": [\n"
            "      1,\n"
            "      2.50,\n"
            "      {}\n"
            "   ],\n"
            "   \"a\": \"x\\u003cy\\u0041\\u2028\",\n"
            "   \"c\": {}\n"
            "}\n");
  EXPECT_EQ(Marshal(level).value(), R"({"b":[1,2.50,{}],"a":"x\u003cy\u0041\u2028","c":{}})");
}

TEST(JsonWrite, OmitEmptyAndHiddenFields) {
  struct Sparse {
    std::string text;
    int number = 0;
    bool flag = false;
    std::vector<int> list;
    std::optional<int> maybe;
    fmt::Secret secret;
    Time at;
    Empty record;
    std::string hidden = "never";
    std::string named = "n";
    static constexpr auto Fields() {
      // The true at the end leaves a field out when it is empty: an empty string, list or secret,
      // a zero, false, or an optional without a value. Times and records do not count as empty, so
      // At and Record are written even when nothing was set.
      return std::make_tuple(
          Field("Text", "text", &Sparse::text, true),
          Field("Number", "number", &Sparse::number, true),
          Field("Flag", "flag", &Sparse::flag, true), Field("List", "list", &Sparse::list, true),
          Field("Maybe", "maybe", &Sparse::maybe, true),
          Field("Secret", "secret", &Sparse::secret, true), Field("At", "at", &Sparse::at, true),
          Field("Record", "record", &Sparse::record, true), Field("Hidden", "-", &Sparse::hidden),
          Field("Named", "", &Sparse::named));
    }
  };
  Sparse sparse;
  EXPECT_EQ(Marshal(sparse).value(), R"({"at":"0001-01-01T00:00:00Z","record":{},"Named":"n"})");
  sparse.text = "t";
  sparse.number = -1;
  sparse.flag = true;
  sparse.list = {0};
  // An optional that holds 0 is not empty: what counts is whether there is a value, not what it
  // is. The list {0} is likewise kept for having an element.
  sparse.maybe = 0;
  sparse.secret = fmt::Secret("pw");
  // A secret goes into the JSON as its real text, "pw", not masked.
  EXPECT_EQ(Marshal(sparse).value(),
            R"({"text":"t","number":-1,"flag":true,"list":[0],"maybe":0,"secret":"pw",)"
            R"("at":"0001-01-01T00:00:00Z","record":{},"Named":"n"})");

  // "-" is neither written nor read; an empty key stands for the name.
  ASSERT_FALSE(kReader.ReadString(&sparse, R"({"-": "x", "hidden": "x", "named": "m"})"));
  // Neither "-" nor the member's own key-like name reaches the hidden field, while "named" finds
  // its field through the name Named, ignoring case.
  EXPECT_EQ(sparse.hidden, "never");
  EXPECT_EQ(sparse.named, "m");
}

TEST(JsonWrite, CompactStartupFailureLine) {
  struct StartupFailure {
    Time AgentFailTSUTC;
    std::string AgentFailRemark;
    std::string FailureSource;
    static constexpr auto Fields() {
      return std::make_tuple(
          Field("AgentFailTSUTC", "agentFailTsUTC", &StartupFailure::AgentFailTSUTC),
          Field("AgentFailRemark", "agentFailRemark", &StartupFailure::AgentFailRemark),
          Field("FailureSource", "failureSource", &StartupFailure::FailureSource));
    }
  };
  // A whole second, so the time is written without a fraction.
  const StartupFailure failure{Time::FromUnixNanos(1750269276000000000), "Core <stopped> & gone",
                               "Monitor_Health"};
  auto [text, err] = Marshal(failure);
  ASSERT_FALSE(err);
  // The compact form has no blanks and no line break at the end; whoever prints it as a line has
  // to add one. The < > & characters are escaped here as in the indented form.
  EXPECT_EQ(text,
            R"({"agentFailTsUTC":"2025-06-18T17:54:36Z",)"
            R"("agentFailRemark":"Core \u003cstopped\u003e \u0026 gone",)"
            R"("failureSource":"Monitor_Health"})");
}

TEST(JsonWrite, WriteHandsOverOneWholeText) {
  struct Recorder final : Writer {
    std::vector<std::string> writes;
    errors::Error fail;
    errors::Error Write(std::string_view data) override {
      // The text is recorded before the result is returned, so a failed attempt would be seen as
      // well.
      writes.emplace_back(data);
      return fail;
    }
  };
  Recorder recorder;
  ASSERT_FALSE(kWriter.Write(recorder, Inner{"n", {}}));
  // Comparing the whole list checks the number of calls too: one, with the final line break
  // already in it.
  EXPECT_EQ(recorder.writes,
            std::vector<std::string>{"{\n   \"name\": \"n\",\n   \"ids\": []\n}\n"});

  recorder.fail = errors::New("disk full");
  const errors::Error err = kWriter.Write(recorder, Inner{});
  // A failing target gives the same code as a value that cannot be written; the inner error tells
  // them apart.
  EXPECT_EQ(CodeOf(err), kFailedToSerialize);
  EXPECT_EQ(InnerMessage(err), "disk full");
}

// ---------------------------------------------------------------- files

bool OnWindows() { return platform::PathSeparator() == '\\'; }

// The test paths are UTF-8. A path made from plain chars would be read in the system's narrow
// encoding on Windows, so the bytes are copied into a char8_t string, which std::filesystem takes
// as UTF-8.
fs::path FromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Each test works in a fresh folder under the system's temp folder.
class JsonFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return temp_.Path(name); }
  std::string Read(const std::string& path) const {
    auto [out, error] = platform::ReadFile(path);
    EXPECT_FALSE(error);
    return out;
  }

  // Must stay declared before root_: members are initialized in the order of declaration, and
  // root_ asks temp_ for its path.
  fakes::ScopedTempDir temp_{"km-json-test"};
  std::string root_ = temp_.Path();
};

TEST_F(JsonFileTest, ReadsAFile) {
  ASSERT_FALSE(
      platform::WriteFile(Path("config.json"), R"({"timeoutMinute": 9, "endpointid": "e"})"));
  Config config;
  ASSERT_FALSE(kReader.ReadFile(&config, Path("config.json")));
  EXPECT_EQ(config.TimeoutMinute, 9);
  EXPECT_EQ(config.EndPointID, "e");

  ASSERT_FALSE(platform::WriteFile(Path("empty.json"), ""));
  // An empty file counts as an invalid stream, whereas an empty string given to ReadString is
  // kBlankString.
  EXPECT_EQ(CodeOf(kReader.ReadFile(&config, Path("empty.json"))), kInvalidStream);
  Config* none = nullptr;
  EXPECT_EQ(CodeOf(kReader.ReadFile(none, Path("config.json"))), kNotAPointerOrNil);
}

// Windows PowerShell 5.1 and older Notepad begin a UTF-8 file with a
// byte-order mark; the file reader skips one.
TEST_F(JsonFileTest, OneByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string content;
    std::string_view code;  // empty: read
  };
  // After the mark the usual checks apply to what is left, so a file with nothing but the mark is
  // an invalid stream. One mark is skipped, and only at the very start: a second one, or one
  // behind a blank, reaches the parser and is refused there.
  const Case cases[] = {
      {bom + "{\"endpointid\": \"e\"}", ""},
      {bom + "\r\n{\"endpointid\": \"e\"}\r\n", ""},
      {bom, kInvalidStream},
      {bom + " \r\n", kInvalidStream},
      {bom + "]", kInvalidStream},
      {bom + bom + "{\"endpointid\": \"e\"}", kFailedToDeserialize},
      {" " + bom + "{\"endpointid\": \"e\"}", kFailedToDeserialize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_FALSE(platform::WriteFile(Path("bom.json"), c.content));
    Config config;
    const errors::Error err = kReader.ReadFile(&config, Path("bom.json"));
    EXPECT_EQ(CodeOf(err), c.code);
    EXPECT_EQ(config.EndPointID, c.code.empty() ? "e" : "none");
  }
}

// A file above the size limit is refused as unreadable before it is parsed.
TEST_F(JsonFileTest, FilesAboveTheSizeLimitAreRefused) {
  const std::string head = "{\"endpointid\": \"e\", \"pad\": \"";
  const std::string tail = "\"}";
  // The padding makes up what head and tail leave of the limit. They take 28 and 2 characters, so
  // for 1048576 bytes it is 1048546 times x.
  const std::string fits = head + std::string(kMaxFileSize - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), kMaxFileSize);
  ASSERT_FALSE(platform::WriteFile(Path("fits.json"), fits));
  Config config;
  ASSERT_FALSE(kReader.ReadFile(&config, Path("fits.json")));
  EXPECT_EQ(config.EndPointID, "e");

  // A blank after the value would not matter to the parser, so the one byte too many is the only
  // reason left for the refusal.
  ASSERT_FALSE(platform::WriteFile(Path("large.json"), fits + " "));
  Config large;
  const errors::Error err = kReader.ReadFile(&large, Path("large.json"));
  EXPECT_EQ(CodeOf(err), kInvalidFilePathOrUnableToRead);
  EXPECT_EQ(InnerMessage(err), "read " + Path("large.json") +
                                   ": file is larger than 1048576 bytes, the most this reader "
                                   "decodes");
  EXPECT_NE(exception::As(err)->GetInnerError().As<errors::PathError>(), nullptr);
  // The size error has the form of a file system error but is neither a missing file nor a denied
  // one. It is therefore not named, and the read falls back to the general code for unreadable
  // files.
  EXPECT_EQ(GetOsErrorMessage(exception::As(err)->GetInnerError()),
            std::make_pair(false, std::string()));
  EXPECT_EQ(large.EndPointID, "none");
}

TEST_F(JsonFileTest, MissingFilesAreNotFound) {
  Config config;
  EXPECT_EQ(CodeOf(kReader.ReadFile(&config, "")), kEmptyFilePath);
  EXPECT_EQ(InnerMessage(kReader.ReadFile(&config, "")), "");

  struct Case {
    std::string path;
    int windows_code;
  };
  // Windows tells a missing file, 2, from a missing folder on the way to it, 3. Both must arrive
  // as the same kind and the same code.
  const Case cases[] = {
      {Path("missing.json"), 2},
      {Path("no-such-folder") + platform::PathSeparator() + "config.json", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const errors::Error err = kReader.ReadFile(&config, c.path);
    EXPECT_EQ(CodeOf(err), kFileNotFound);
    const exception::Exception* e = exception::As(err);
    ASSERT_NE(e, nullptr);
    const auto* path_error = e->GetInnerError().As<errors::PathError>();
    ASSERT_NE(path_error, nullptr) << "the inner error is the file system's";
    EXPECT_EQ(path_error->Op(), "open");
    EXPECT_EQ(path_error->Path(), c.path);
    EXPECT_EQ(path_error->Os().kind, platform::OsError::Kind::kNotFound);
    if (OnWindows()) {
      EXPECT_EQ(path_error->Os().code, c.windows_code);
    }
    // The first half of the pair says whether the error was recognized, the second is the code to
    // report for it.
    EXPECT_EQ(GetOsErrorMessage(e->GetInnerError()),
              std::make_pair(true, std::string(kFileNotFound)));
  }
  EXPECT_EQ(config.EndPointID, "none");
}

TEST_F(JsonFileTest, UnreadableFiles) {
  // A folder read as a file: access denied on Windows; any other failure
  // elsewhere.
  Config config;
  const errors::Error dir = kReader.ReadFile(&config, root_);
  EXPECT_EQ(CodeOf(dir), OnWindows() ? kFilePermissionDenied : kInvalidFilePathOrUnableToRead);
  EXPECT_NE(exception::As(dir)->GetInnerError().As<errors::PathError>(), nullptr);

  ASSERT_FALSE(platform::WriteFile(Path("secret.json"), "{}"));
  fs::permissions(FromUtf8(Path("secret.json")), fs::perms::none);
  const errors::Error err = kReader.ReadFile(&config, Path("secret.json"));
  // The permissions are restored before anything is judged, because the skip and a failed
  // assertion in between would leave the test at once, with the file still locked when the folder
  // is cleaned up.
  fs::permissions(FromUtf8(Path("secret.json")), fs::perms::owner_all);
  if (!err) GTEST_SKIP() << "the file stayed readable (administrator, or no POSIX permissions)";
  EXPECT_EQ(CodeOf(err), kFilePermissionDenied);
  EXPECT_NE(exception::As(err)->GetInnerError().As<errors::PathError>(), nullptr);
}

TEST(JsonOsError, OnlyFileSystemErrorsOfTwoKindsAreNamed) {
  using Kind = platform::OsError::Kind;
  struct Case {
    Kind kind;
    int code;
    bool named;
    std::string_view code_text;
  };
  // The kind decides, not the number: 2, 3 and 53 are all not found and get the same name.
  const Case cases[] = {
      {Kind::kNotFound, 2, true, kFileNotFound},
      {Kind::kNotFound, 3, true, kFileNotFound},
      {Kind::kNotFound, 53, true, kFileNotFound},
      {Kind::kPermissionDenied, 5, true, kFilePermissionDenied},
      {Kind::kOther, 32, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const errors::Error err = errors::FromPath("open", "x", platform::OsError{c.kind, c.code, "m"});
    EXPECT_EQ(GetOsErrorMessage(err), std::make_pair(c.named, std::string(c.code_text)));
  }
  // The wording of a message is not enough, nor is an exception with a fitting name further down:
  // without a file system error inside there is nothing to recognize.
  EXPECT_EQ(GetOsErrorMessage(errors::New("open x: not found")),
            std::make_pair(false, std::string()));
  EXPECT_EQ(GetOsErrorMessage(errors::Error()), std::make_pair(false, std::string()));
  EXPECT_EQ(GetOsErrorMessage(exception::New("JSONFileNotFound", {})),
            std::make_pair(false, std::string()));
}

TEST_F(JsonFileTest, WriteFileReplacesTheWholeFile) {
  // The old content is far longer than the new text, so any of it left behind the new end would
  // show.
  ASSERT_FALSE(platform::WriteFile(Path("out.json"), std::string(1000, 'x')));
  ASSERT_FALSE(kWriter.WriteFile(Path("out.json"), Inner{"n", {7}}));
  EXPECT_EQ(Read(Path("out.json")), "{\n   \"name\": \"n\",\n   \"ids\": [\n      7\n   ]\n}\n");

  // Read back what was written.
  Inner back;
  ASSERT_FALSE(kReader.ReadFile(&back, Path("out.json")));
  EXPECT_EQ(back.name, "n");
  EXPECT_EQ(back.ids, std::vector<int>{7});
}

TEST_F(JsonFileTest, WriteFileFailures) {
  EXPECT_EQ(CodeOf(kWriter.WriteFile("", Inner{})), kEmptyFilePath);

  const std::string path = Path("no-such-folder") + platform::PathSeparator() + "out.json";
  const errors::Error err = kWriter.WriteFile(path, Inner{});
  // A missing folder is not created on the way; the write fails with its own code, and the inner
  // error carries the full path.
  EXPECT_EQ(CodeOf(err), kFileCreateError);
  const auto* path_error = exception::As(err)->GetInnerError().As<errors::PathError>();
  ASSERT_NE(path_error, nullptr);
  EXPECT_EQ(path_error->Path(), path);
  EXPECT_FALSE(fs::exists(FromUtf8(path)));

  ASSERT_FALSE(platform::WriteFile(Path("keep.json"), "old"));
  EXPECT_EQ(CodeOf(kWriter.WriteFile(Path("keep.json"), std::numeric_limits<double>::quiet_NaN())),
            kFailedToSerialize);
  // The value is refused before the file is touched, so a failed write must not cost the old
  // content.
  EXPECT_EQ(Read(Path("keep.json")), "old");
}

// Fakes in other modules' tests see the value behind the interface.
TEST(JsonInterfaces, TargetsAndValuesCanBeInspected) {
  Config config;
  // As gives back the very pointer that was wrapped when the type matches, and null for any other
  // type, so a fake can ask for a type without knowing what it was given.
  const Decodable target(&config);
  EXPECT_EQ(target.As<Config>(), &config);
  EXPECT_EQ(target.As<Proxy>(), nullptr);
  const Encodable value(config.ProxySetting);
  ASSERT_NE(value.As<Proxy>(), nullptr);
  EXPECT_EQ(value.As<Proxy>()->Port, 8080);
  EXPECT_EQ(value.As<Config>(), nullptr);
}

}  // namespace
}  // namespace lib::json
