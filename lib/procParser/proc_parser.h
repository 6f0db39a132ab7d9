// The line parser: turns line-oriented text (a file, a command's output)
// into its lines, each split into trimmed values, plus a map from one chosen
// value of each line to that line.
//
//   auto parser = lib::procParser::ParserFactoryImpl().GetParser();
//   lib::procParser::Config cfg{lib::procParser::ModeSeparator, false, 0, "="};
//   auto [data, err] = parser->Parse(cfg, stream);   // "ProxyPort = 8080" -> {"ProxyPort", "8080"}
//
// Every piece sits behind a small interface with a factory (the mode
// handler, the line reader, the parser itself), so a caller can replace any
// of them. Nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/procParser/stream.h"
#include "lib/record/record.h"

namespace lib::procParser {

// How a line is split into values.
using Mode = int;
// On ":", then every piece on " "; all tokens flattened ("Name: a b" -> Name a b).
inline constexpr Mode ModeKeyValue = 10;
// On " " ("a   b" -> a b).
inline constexpr Mode ModeTabular = 20;
// On Config::Separator ("k = v" with "=" -> k v).
inline constexpr Mode ModeSeparator = 30;

// Error codes (exception values, lib/exception).
// The value chosen as the key of a line does not exist.
inline constexpr std::string_view kIndexOutOfRange = "Index out of range";
// The mode has no handler (only 10, 20 and 30 have one).
inline constexpr std::string_view kModeNotSupported = "ParserModeNotSupported";
// The text of the line reader's end: the stream ended, or reading failed.
inline constexpr std::string_view kEndOfFile = "End of File";
// The text the line reader gives in the place of a line longer than
// kMaxLineBytes. The line's bytes are passed over without being kept, and
// the next ReadLine goes on with the line after it.
inline constexpr std::string_view kLineTooLong = "Line too long";

// The longest line the reader accepts, counted without its line feed.
inline constexpr std::size_t kMaxLineBytes = 65536;

struct Config {
  Mode ParserMode = 0;
  bool IgnoreNewLine = false;  // skip lines that are empty as read
  int KeyField = 0;            // index of the value that keys Data::Map
  std::string Separator;       // separator mode only

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("ParserMode", "-", &Config::ParserMode),
                           Field("IgnoreNewLine", "-", &Config::IgnoreNewLine),
                           Field("KeyField", "-", &Config::KeyField), Field("Separator", "-", &Config::Separator));
  }
};

struct Line {
  std::vector<std::string> Values;  // may be empty

  static constexpr auto Fields() { return std::make_tuple(lib::record::Field("Values", "-", &Line::Values)); }
};

// Lines that a parse left out because they were longer than kMaxLineBytes.
struct LongLines {
  std::size_t Count = 0;
  std::size_t First = 0;  // number (from 1) of the first of them; 0 when none

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Count", "-", &LongLines::Count), Field("First", "-", &LongLines::First));
  }
};

struct Data {
  std::vector<Line> Lines;          // every handled line, in input order
  std::map<std::string, Line> Map;  // lines with values, by their KeyField value; the later line wins
  LongLines Skipped;                // the lines too long to handle

  static constexpr auto Fields() {
    using lib::record::Field;
    return std::make_tuple(Field("Lines", "-", &Data::Lines), Field("Map", "-", &Data::Map),
                           Field("Skipped", "-", &Data::Skipped));
  }
};

// What a streamed parse (Parser::ParseEach) went through.
struct Summary {
  std::size_t Lines = 0;  // lines read, the skipped ones among them
  LongLines Skipped;
};

// Takes one handled line of a streamed parse; an error ends the parse.
using LineHandler = std::function<errors::Error(Line&& line)>;

// Splits one line into values.
class modeHandler {
 public:
  virtual ~modeHandler() = default;
  virtual Line HandleLine(std::string_view data, const Config& cfg) = 0;
};

class ModeKeyValueHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view data, const Config& cfg) override;
};
class ModeTabularHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view data, const Config& cfg) override;
};
class ModeSeparatorHandler final : public modeHandler {
 public:
  Line HandleLine(std::string_view data, const Config& cfg) override;
};

class modeHandlerFactory {
 public:
  virtual ~modeHandlerFactory() = default;
  // A new handler for `mode`; nullptr for a mode without one.
  virtual std::unique_ptr<modeHandler> GetModeHandler(Mode mode) = 0;
};

class modeHandlerFactoryImpl final : public modeHandlerFactory {
 public:
  std::unique_ptr<modeHandler> GetModeHandler(Mode mode) override;
};

// Turns the bytes of a text stream into UTF-8 as they come, the way Windows
// reads its settings files: a UTF-8 byte-order mark at the start is dropped;
// a UTF-16LE one (FF FE) is dropped and the rest is read as UTF-16LE (an
// unpaired surrogate or a dangling last byte becomes U+FFFD); without a mark
// the bytes pass as they are.
class textDecoder {
 public:
  // Appends the UTF-8 form of the next `bytes` of the stream to `out`.
  void Decode(std::string_view bytes, std::string& out);
  // At the stream's end: appends what is still pending.
  void Finish(std::string& out);

 private:
  enum class Encoding { kUnknown, kBytes, kUtf16Le };
  void Utf16(std::string_view bytes, std::string& out);
  void Unit(std::uint16_t unit, std::string& out);

  Encoding encoding_ = Encoding::kUnknown;
  std::string head_;                   // the first bytes while the encoding is still open
  int low_byte_ = -1;                  // first byte of a UTF-16 unit whose second is still to come
  std::uint16_t high_surrogate_ = 0;   // waiting for its low half; 0 when none
};

// Reads a stream line by line.
class procReader {
 public:
  virtual ~procReader() = default;
  // Closes the underlying stream and gives its result.
  virtual errors::Error Close() = 0;
  // The next line without its end-of-line characters, or the error
  // kEndOfFile when no further line can be read.
  virtual errors::Result<std::string> ReadLine() = 0;
};

// Lines end at line feeds; a carriage return just before a line feed is
// dropped; a last line without a line feed still counts. The stream's text
// is decoded by a textDecoder first. A line longer than kMaxLineBytes gives
// kLineTooLong in its place, and reading goes on after it; a failed read and
// the stream's end end the reading with kEndOfFile (a failed read after the
// last line feed first gives the bytes read so far as a last line). Memory
// stays within about kMaxLineBytes whatever the stream's size.
class procReaderScanner final : public procReader {
 public:
  explicit procReaderScanner(ReadCloser& stream) : stream_(stream) {}
  errors::Error Close() override;
  errors::Result<std::string> ReadLine() override;

 private:
  // Reads more bytes into buffer_; false at the stream's end or on failure.
  bool Fill();

  ReadCloser& stream_;
  textDecoder decoder_;
  std::string buffer_;    // text read and not yet handed out
  bool ended_ = false;
  bool skipping_ = false;  // inside a line too long to keep
};

class procReaderFactory {
 public:
  virtual ~procReaderFactory() = default;
  // A line reader over `reader`, which must outlive it.
  virtual std::unique_ptr<procReader> GetReader(const Config& cfg, ReadCloser& reader) = 0;
};

class procReaderFactoryImpl final : public procReaderFactory {
 public:
  std::unique_ptr<procReader> GetReader(const Config& cfg, ReadCloser& reader) override;
};

// The factories a parser builds its pieces with.
struct ParserDependencies {
  std::shared_ptr<modeHandlerFactory> handlers;
  std::shared_ptr<procReaderFactory> readers;

  std::unique_ptr<modeHandler> GetModeHandler(Mode mode) const { return handlers->GetModeHandler(mode); }
  std::unique_ptr<procReader> GetReader(const Config& cfg, ReadCloser& reader) const {
    return readers->GetReader(cfg, reader);
  }
};

class Parser {
 public:
  virtual ~Parser() = default;
  // Reads the whole stream into a Data. The stream stays open: the caller
  // owns it. Lines longer than kMaxLineBytes are left out and counted in
  // Data::Skipped. Errors: kIndexOutOfRange when a line with values has none
  // at cfg.KeyField; kModeNotSupported; or a line reader's error other than
  // kEndOfFile and kLineTooLong. No Data comes with an error.
  virtual errors::Result<std::optional<Data>> Parse(const Config& cfg, ReadCloser& reader) = 0;
  // Reads the stream as Parse does, but hands each handled line to `onLine`
  // as it is read and keeps none, so that a stream of any size is read in
  // bounded memory (no Map, and so no KeyField check). An error from
  // `onLine` ends the parse with it; the summary counts what was read.
  virtual errors::Result<Summary> ParseEach(const Config& cfg, ReadCloser& reader, const LineHandler& onLine) = 0;
};

class simpleParser final : public Parser {
 public:
  explicit simpleParser(ParserDependencies dependencies) : dependencies_(std::move(dependencies)) {}
  errors::Result<std::optional<Data>> Parse(const Config& cfg, ReadCloser& reader) override;
  errors::Result<Summary> ParseEach(const Config& cfg, ReadCloser& reader, const LineHandler& onLine) override;

 private:
  ParserDependencies dependencies_;
};

class ParserFactory {
 public:
  virtual ~ParserFactory() = default;
  virtual std::unique_ptr<Parser> GetParser() = 0;
};

class ParserFactoryImpl final : public ParserFactory {
 public:
  // A simpleParser with a new modeHandlerFactoryImpl and procReaderFactoryImpl.
  std::unique_ptr<Parser> GetParser() override;
};

// Trims `data`; then splits it at every `separator`, trims every piece and
// keeps the non-empty ones in order. An empty separator leaves the trimmed
// text whole. White space is ASCII: blank, \t \n \v \f \r.
std::vector<std::string> splitLines(std::string_view data, std::string_view separator);

}  // namespace lib::procParser
