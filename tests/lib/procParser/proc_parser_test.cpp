/*
 * Runs the line parser of lib::procParser over small texts and checks how it splits lines into
 * values, builds its map and treats odd input. Most cases go through ParseOk, which feeds an
 * in-memory stream to the factory-made parser, and compare results by way of ValuesOf.
 * TrickleStream and FailingReaders replace the two layers below the parser, the byte stream and
 * the line reader. They show that a failed byte read ends the text quietly, whereas a line reader
 * error other than end of file loses the lines gathered so far.
 */
#include "lib/procParser/proc_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/exception/exception.h"

namespace procParser_test {
namespace {

using lib::procParser::Config;
using lib::procParser::Data;
using lib::procParser::MemoryStream;
using lib::procParser::ParserFactoryImpl;
using Values = std::vector<std::string>;

// The defaults cut at "=", keep empty lines and key the map by the first value, since key_field
// counts from zero. A test overrides just the setting it is about.
Config Separator(const std::string& separator = "=", bool ignore_new_line = false, int key_field = 0) {
  return Config{lib::procParser::ModeSeparator, ignore_new_line, key_field, separator};
}

// Parses `text` and expects success.
Data ParseOk(const Config& cfg, const std::string& text) {
  MemoryStream stream(text);
  auto [data, err] = ParserFactoryImpl().GetParser()->Parse(cfg, stream);
  // EXPECT does not leave the function. After an error the caller therefore gets an empty Data,
  // and its own comparisons fail on that instead of reading an empty optional.
  EXPECT_FALSE(err) << err.Message();
  return data.value_or(Data{});
}

// Keeps the values alone, in reading order, so that one comparison with a nested list checks the
// number of lines, their order and their content together.
std::vector<Values> ValuesOf(const Data& data) {
  std::vector<Values> out;
  for (const auto& line : data.Lines) out.push_back(line.Values);
  return out;
}

// Empty pieces are dropped, so an index does not tell which side of the separator a value stood
// on: "a =" gives {"a"} and "= b" gives {"b"}, both at index 0. A line of blanks still counts as a
// line, with no values. Tabular mode takes no notice of the separator setting.
TEST(ProcParserTest, SplitsLinesByMode) {
  struct Case {
    const char* name;
    Config cfg;
    std::string line;
    Values values;
  };
  const Case cases[] = {
      {"separator: blanks around", Separator(), "  a  =  b  ", {"a", "b"}},
      {"separator: key and nothing", Separator(), "a =", {"a"}},
      {"separator: nothing and value", Separator(), "= b", {"b"}},
      {"separator: section header", Separator(), "[Proxy Settings]", {"[Proxy Settings]"}},
      {"separator: two separators", Separator(), "k = v = w", {"k", "v", "w"}},
      {"separator: blanks only", Separator(), " \t ", {}},
      {"separator: longer separator", Separator("::"), "a :: b:c", {"a", "b:c"}},
      {"tabular: runs of blanks", {lib::procParser::ModeTabular, false, 0, "ignored"}, "one    two     three",
       {"one", "two", "three"}},
      {"tabular: a tab is no separator", {lib::procParser::ModeTabular, false, 0, ""}, "a\tb  c", {"a\tb", "c"}},
      {"key-value: name and two words", {lib::procParser::ModeKeyValue, false, 0, ""}, "Name:  John   Smith",
       {"Name", "John", "Smith"}},
      {"key-value: several colons", {lib::procParser::ModeKeyValue, false, 0, ""}, "a:b : c d:", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The added line feed ends the line without opening another one, hence exactly one line is
    // expected.
    const Data data = ParseOk(c.cfg, c.line + "\n");
    ASSERT_EQ(data.Lines.size(), 1u);
    EXPECT_EQ(data.Lines[0].Values, c.values);
  }
}

TEST(ProcParserTest, KeepsEmptyLinesUnlessAskedNotTo) {
  // Four lines: a pair, one without bytes, one of three blanks, and a second pair.
  const std::string text = "a=1\n\n   \nb=2\n";
  const Data kept = ParseOk(Separator(), text);
  EXPECT_EQ(ValuesOf(kept), (std::vector<Values>{{"a", "1"}, {}, {}, {"b", "2"}}));
  // Lines without values have no key and leave no entry, so four lines give two entries.
  EXPECT_EQ(kept.Map.size(), 2u);

  // Only the line that is empty as read goes; the line of blanks stays.
  const Data skipped = ParseOk(Separator("=", true), text);
  EXPECT_EQ(ValuesOf(skipped), (std::vector<Values>{{"a", "1"}, {}, {"b", "2"}}));
}

TEST(ProcParserTest, MapKeysByTheChosenValueAndTheLaterLineWins) {
  const Data data = ParseOk(Separator(), "k=first\nother=x\nk=second\n");
  // A repeated key costs no line: Lines holds all three, and just the map entry for "k" is
  // replaced.
  EXPECT_EQ(data.Lines.size(), 3u);
  ASSERT_EQ(data.Map.size(), 2u);
  EXPECT_EQ(data.Map.at("k").Values, (Values{"k", "second"}));

  // Index 1 is the right-hand value here, so "b=y" is filed under "y" while the entry still holds
  // the complete line.
  const Data by_value = ParseOk(Separator("=", false, 1), "a=x\nb=y\n");
  ASSERT_EQ(by_value.Map.count("y"), 1u);
  EXPECT_EQ(by_value.Map.at("y").Values, (Values{"b", "y"}));
}

TEST(ProcParserTest, AKeyFieldOutsideALineFailsTheWholeParse) {
  // Both pairs have two values, so 0 and 1 are the valid indexes: 2 is the first one past the end,
  // 5 lies further out and -1 lies below.
  for (int key_field : {5, 2, -1}) {
    SCOPED_TRACE(key_field);
    // The empty line has no values and is never asked for a key.
    MemoryStream stream("\na=b\nc=d\n");
    auto [data, err] = ParserFactoryImpl().GetParser()->Parse(Separator("=", false, key_field), stream);
    // The lines are not returned even in part, unlike after a failed read of the stream.
    EXPECT_FALSE(data.has_value());
    EXPECT_EQ(lib::exception::CodeOf(err), "Index out of range");
    // Stops the test on null, because the next line dereferences the pointer. That line pins that
    // the error wraps no other one.
    ASSERT_NE(lib::exception::As(err), nullptr);
    EXPECT_TRUE(lib::exception::As(err)->GetInnerError().IsNone());
  }
}

// A carriage return is dropped before a line feed and also at the very end of the stream, so
// "c=\r" gives {"c"} without a second value. An empty stream holds no line at all, while text
// after the last line feed still counts as one.
TEST(ProcParserTest, LineEndings) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Values> lines;
  };
  const Case cases[] = {
      {"empty stream", "", {}},
      {"last line without line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"carriage return line feeds", "a=1\r\nb=2\r\n\r\nc=\r", {{"a", "1"}, {"b", "2"}, {}, {"c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Data data = ParseOk(Separator(), c.text);
    EXPECT_EQ(ValuesOf(data), c.lines);
  }
  // No value keeps a carriage return, not even the key of the map.
  const Data crlf = ParseOk(Separator(), "ProxyIP=127.0.0.1\r\nProxyPort=3128\r\n");
  EXPECT_EQ(crlf.Map.at("ProxyPort").Values, (Values{"ProxyPort", "3128"}));
  EXPECT_TRUE(ParseOk(Separator(), "").Map.empty());
}

// A stream that hands out its text a few bytes at a time, then fails or
// ends, and records whether it was closed.
class TrickleStream final : public lib::procParser::ReadCloser {
 public:
  TrickleStream(std::string text, bool fail_at_end) : text_(std::move(text)), fail_at_end_(fail_at_end) {}
  lib::errors::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Seven bytes of text come out as reads of 3, 3 and 1, then 0, given a buffer of at least
    // three bytes.
    const std::size_t read = std::min<std::size_t>({size, 3, text_.size() - offset_});
    text_.copy(buffer, read, offset_);
    offset_ += read;
    // The error comes after the whole text has been handed out, so a failing stream and an ending
    // one deliver the same bytes.
    if (read == 0 && fail_at_end_) return lib::errors::New("device not ready");
    return read;
  }
  // Returns an error on purpose, so that a test can see whether it reaches whoever closed the
  // reader above.
  lib::errors::Error Close() override {
    ++closed;
    return lib::errors::New("closed");
  }
  int closed = 0;

 private:
  std::string text_;
  std::size_t offset_ = 0;
  bool fail_at_end_;
};

TEST(ProcParserTest, ALineLongerThanTheLimitIsSkippedAndTheLinesAfterItStillCount) {
  const std::size_t limit = lib::procParser::kMaxLineBytes;
  const std::string longest(limit, 'x');
  // One byte over the limit is the shortest line that must be skipped.
  const std::string too_long(limit + 1, 'y');
  const std::string huge(5 * limit + 17, 'z');  // many reads long
  struct Case {
    const char* name;
    std::string text;
    std::vector<Values> lines;
    // How many lines were skipped, and the number of the first of them. Lines count from 1, and 0
    // means that none was skipped.
    std::size_t skipped;
    std::size_t first;
  };
  const Case cases[] = {
      {"65 536 bytes are a line", "a=1\n" + longest + "\nb=2\n", {{"a", "1"}, {longest}, {"b", "2"}}, 0, 0},
      {"so without a line feed", "a=1\n" + longest, {{"a", "1"}, {longest}}, 0, 0},
      {"the carriage return counts", "a=1\n" + longest + "\r\nb=2\n", {{"a", "1"}, {"b", "2"}}, 1, 2},
      {"one byte more is skipped", "a=1\n" + too_long + "\nb=2\n", {{"a", "1"}, {"b", "2"}}, 1, 2},
      {"also as the last line", "a=1\n" + too_long, {{"a", "1"}}, 1, 2},
      {"a first line", too_long + "\nb=2", {{"b", "2"}}, 1, 1},
      {"several, the first counted", "a=1\n\n" + huge + "\nb=2\n" + too_long + "\r\n" + huge + "\nc=3\n",
       {{"a", "1"}, {}, {"b", "2"}, {"c", "3"}}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ParseOk also pins that a skipped line is no error; the counters are the trace it leaves.
    const Data data = ParseOk(Separator(), c.text);
    EXPECT_EQ(ValuesOf(data), c.lines);
    EXPECT_EQ(data.Skipped.Count, c.skipped);
    EXPECT_EQ(data.Skipped.First, c.first);
  }
}

TEST(ProcParserTest, TextIsReadAsUtf8WithOrWithoutItsMarkOrAsUtf16LeWithItsMark) {
  // UTF-16LE of `text` (ASCII and two-byte code points only, plus pairs given
  // as \x escapes by the caller).
  const auto utf16le = [](const std::u16string& text) {
    // The mark comes first, then each unit with its low byte ahead: 0x4E2D is written as 2D 4E.
    std::string out = "\xFF\xFE";
    for (char16_t unit : text) {
      out += static_cast<char>(unit & 0xFF);
      out += static_cast<char>(unit >> 8);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Values> lines;
  };
  // Some literals are split, as in "\xEF" "a=1", because a hex escape takes in every hex digit
  // that follows and would swallow the "a". Each unpaired surrogate and a dangling last byte
  // become the replacement character, EF BF BD in UTF-8.
  const Case cases[] = {
      {"UTF-8 without a mark", "ProxyIP=127.0.0.1\n", {{"ProxyIP", "127.0.0.1"}}},
      {"UTF-8 with its mark", "\xEF\xBB\xBFProxyIP=127.0.0.1\n", {{"ProxyIP", "127.0.0.1"}}},
      {"only one mark is dropped", "\xEF\xBB\xBF\xEF\xBB\xBFk=v", {{"\xEF\xBB\xBFk", "v"}}},
      {"a mark alone", "\xEF\xBB\xBF", {}},
      {"a short text like a mark's start", "\xEF\xBB", {{"\xEF\xBB"}}},
      {"bytes that are no mark", "\xEF" "a=1\n\xFF" "b\n", {{"\xEF" "a", "1"}, {"\xFF" "b"}}},
      {"UTF-16LE with its mark", utf16le(u"[Proxy]\r\nProxyIP = 127.0.0.1\r\nUser=\u00e9\u4e2d\r\n"),
       {{"[Proxy]"}, {"ProxyIP", "127.0.0.1"}, {"User", "\xC3\xA9\xE4\xB8\xAD"}}},
      {"UTF-16LE surrogate pair", utf16le(u"k=\U0001F600\n"), {{"k", "\xF0\x9F\x98\x80"}}},
      {"UTF-16LE unpaired surrogates", utf16le(u"k=\xD83D" u"a\xDE00\n"),
       {{"k", "\xEF\xBF\xBD" "a\xEF\xBF\xBD"}}},
      {"UTF-16LE dangling last byte", utf16le(u"k=v") + "x", {{"k", "v\xEF\xBF\xBD"}}},
      {"UTF-16LE mark alone", "\xFF\xFE", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValuesOf(ParseOk(Separator(), c.bytes)), c.lines);
    // The same, handed out a few bytes at a time (marks and units split).
    TrickleStream trickle(c.bytes, false);
    auto [data, err] = ParserFactoryImpl().GetParser()->Parse(Separator(), trickle);
    // Must stop here on an error, since the next line dereferences the optional.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ValuesOf(*data), c.lines);
  }
}

TEST(ProcParserTest, ParseEachHandsOverTheLinesAsTheyAreReadAndStopsOnTheHandlersError) {
  MemoryStream stream("a=1\n\n" + std::string(lib::procParser::kMaxLineBytes + 1, 'y') + "\nb=2\nc=3\nd=4\n");
  std::vector<Values> seen;
  auto [summary, err] = ParserFactoryImpl().GetParser()->ParseEach(
      Separator("=", true), stream, [&seen](lib::procParser::Line&& line) -> lib::errors::Error {
        seen.push_back(line.Values);
        // front() needs at least one value. That holds because the empty line is dropped by the
        // ignore setting and the text has no line of blanks.
        if (line.Values.front() == "c") return lib::errors::New("enough");
        return {};
      });
  EXPECT_EQ(err.Message(), "enough");
  EXPECT_EQ(seen, (std::vector<Values>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // The summary is filled in although an error is returned. It counts up to the line the handler
  // refused, so d=4 is neither seen nor counted.
  EXPECT_EQ(summary.Lines, 5u);  // the empty and the long line among them
  EXPECT_EQ(summary.Skipped.Count, 1u);
  EXPECT_EQ(summary.Skipped.First, 3u);
}

// Both runs expect the same lines, the unfinished last one included: "partial=" has no line feed
// and still gives {"partial"}. Closing the stream stays with the caller of Parse.
TEST(ProcParserTest, AFailedReadEndsTheParseWithTheLinesSoFarAndLeavesTheStreamOpen) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    TrickleStream stream("key = value\r\nsecond=2\npartial=", fail);
    auto [data, err] = ParserFactoryImpl().GetParser()->Parse(Separator(), stream);
    EXPECT_FALSE(err) << err.Message();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(ValuesOf(*data), (std::vector<Values>{{"key", "value"}, {"second", "2"}, {"partial"}}));
    EXPECT_EQ(stream.closed, 0);
  }
}

TEST(ProcParserTest, TheLineReaderEndsWithEndOfFileAndClosesItsStream) {
  // The carriage returns go here already, before any trimming of values.
  TrickleStream stream("one\r\n\ntwo\r", false);
  lib::procParser::procReaderFactoryImpl factory;
  auto reader = factory.GetReader(Separator(), stream);
  for (const char* want : {"one", "", "two"}) {
    auto [text, err] = reader->ReadLine();
    EXPECT_EQ(text, want);
    EXPECT_FALSE(err);
  }
  // Asking again after the end must give the same answer, not a crash or an old line.
  for (int i = 0; i < 2; ++i) {
    auto [text, err] = reader->ReadLine();
    EXPECT_EQ(text, "");
    EXPECT_EQ(err.Message(), "End of File");
  }
  // Closing the reader closes the stream below it once and passes the stream's error on.
  EXPECT_EQ(reader->Close().Message(), "closed");
  EXPECT_EQ(stream.closed, 1);
}

// A line reader that fails with something other than the end of the file.
class FailingReaders final : public lib::procParser::procReaderFactory {
 public:
  class Reader final : public lib::procParser::procReader {
   public:
    lib::errors::Error Close() override { return {}; }
    lib::errors::Result<std::string> ReadLine() override {
      // The first call gives a good line and later ones fail, so the parser already holds a line
      // when the error arrives.
      if (calls_++ == 0) return {"a=b", {}};
      return {std::string(), lib::errors::New("read failed")};
    }

   private:
    int calls_ = 0;
  };
  std::unique_ptr<lib::procParser::procReader> GetReader(const Config&, lib::procParser::ReadCloser&) override {
    return std::make_unique<Reader>();
  }
};

TEST(ProcParserTest, AReaderErrorOtherThanEndOfFileIsReturnedWithoutData) {
  // Real mode handlers are paired with the failing readers, which leaves the reader as the one
  // source of the error. The stream below is needed just for the signature.
  lib::procParser::simpleParser parser(
      {std::make_shared<lib::procParser::modeHandlerFactoryImpl>(), std::make_shared<FailingReaders>()});
  MemoryStream stream("");
  auto [data, err] = parser.Parse(Separator(), stream);
  EXPECT_FALSE(data.has_value());
  EXPECT_EQ(err.Message(), "read failed");
}

// The factory reports an unknown mode with a null handler, and Parse has to turn that into an
// error before using it.
TEST(ProcParserTest, AModeWithoutHandlerIsAnError) {
  lib::procParser::modeHandlerFactoryImpl handlers;
  EXPECT_EQ(handlers.GetModeHandler(40), nullptr);
  EXPECT_EQ(handlers.GetModeHandler(0), nullptr);
  MemoryStream stream("a=b\n");
  auto [data, err] = ParserFactoryImpl().GetParser()->Parse(Config{40, false, 0, "="}, stream);
  EXPECT_FALSE(data.has_value());
  EXPECT_EQ(lib::exception::CodeOf(err), "ParserModeNotSupported");
}

}  // namespace
}  // namespace procParser_test
