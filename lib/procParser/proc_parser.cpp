/*
 * Reads a byte stream line by line and splits each line into values. The scanner pulls chunks,
 * passes them through textDecoder into one buffer and cuts lines from it; ParseEach gives each
 * kept line to the handler chosen by the parser mode and the result to a callback. Parse is built
 * on ParseEach and collects the lines, also indexed by a key field. End of input and overlong
 * lines travel as errors that ParseEach tells apart by their message.
 */
#include "lib/procParser/proc_parser.h"

#include <algorithm>

#include "lib/exception/exception.h"
#include "lib/fmt/fmt.h"

namespace lib::procParser {
namespace {

// How much one Fill asks the stream for.
constexpr std::size_t kChunkBytes = 4096;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Takes off one carriage return at most. Without it a blank line ending in CR LF would not be
// empty, and IgnoreNewLine would not drop it.
std::string DropCarriageReturn(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ParseEach compares Message() with these texts, so both errors must carry the bare text.
errors::Error EndOfFile() { return errors::New(std::string(kEndOfFile)); }
errors::Error LineTooLong() { return errors::New(std::string(kLineTooLong)); }

constexpr std::uint32_t kReplacement = 0xFFFD;

// The value of `line` at `index`, or kIndexOutOfRange.
errors::Result<std::string> getKeyValue(const Line& line, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= line.Values.size()) {
    return {std::string(), exception::New(std::string(kIndexOutOfRange), {})};
  }
  return {line.Values[static_cast<std::size_t>(index)], {}};
}

}  // namespace

// Pieces are trimmed and empty ones dropped, so runs of the separator count as one: "a  b" split
// at " " gives "a" and "b". For the same reason "a,,b" split at "," gives two values, and "b"
// stands at index 1, not 2. An empty separator yields the whole trimmed text as one value.
std::vector<std::string> splitLines(std::string_view data, std::string_view separator) {
  std::vector<std::string> values;
  data = Trim(data);
  if (data.empty()) return values;
  if (separator.empty()) {
    values.emplace_back(data);
    return values;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = data.find(separator, start);
    const std::string_view piece =
        Trim(data.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) values.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return values;
}

// Splits at colons first, then each piece at spaces: "Total: 16 kB" becomes "Total", "16", "kB".
// Colons inside a value split it too, so "at: 10:30" gives three values.
Line ModeKeyValueHandler::HandleLine(std::string_view data, const Config& /*cfg*/) {
  Line line;
  for (const std::string& piece : splitLines(data, ":")) {
    for (std::string& token : splitLines(piece, " ")) line.Values.push_back(std::move(token));
  }
  return line;
}

Line ModeTabularHandler::HandleLine(std::string_view data, const Config& /*cfg*/) {
  return Line{splitLines(data, " ")};
}

Line ModeSeparatorHandler::HandleLine(std::string_view data, const Config& cfg) {
  return Line{splitLines(data, cfg.Separator)};
}

std::unique_ptr<modeHandler> modeHandlerFactoryImpl::GetModeHandler(Mode mode) {
  switch (mode) {
    case ModeKeyValue:
      return std::make_unique<ModeKeyValueHandler>();
    case ModeTabular:
      return std::make_unique<ModeTabularHandler>();
    case ModeSeparator:
      return std::make_unique<ModeSeparatorHandler>();
    // ParseEach turns the null into kModeNotSupported.
    default:
      return nullptr;
  }
}

// Holds back the first bytes until they show whether a byte-order mark is there, since a chunk may
// end in the middle of one. FF FE selects UTF-16 little-endian, EF BB BF is dropped, and anything
// else passes through unchanged. Once decided, the held bytes go through a second call, which
// takes the branch for the known encoding.
void textDecoder::Decode(std::string_view bytes, std::string& out) {
  if (encoding_ == Encoding::kUnknown) {
    head_.append(bytes);
    const auto at = [this](std::size_t i) { return static_cast<unsigned char>(head_[i]); };
    // Decided as soon as the first bytes tell, or wait for more of them.
    if (head_.empty()) return;
    if (at(0) == 0xFF) {
      if (head_.size() < 2) return;
      encoding_ = at(1) == 0xFE ? Encoding::kUtf16Le : Encoding::kBytes;
      if (encoding_ == Encoding::kUtf16Le) head_.erase(0, 2);
    } else if (at(0) == 0xEF) {
      if (head_.size() >= 2 && at(1) != 0xBB) {
        encoding_ = Encoding::kBytes;
      } else if (head_.size() < 3) {
        return;
      } else {
        encoding_ = Encoding::kBytes;
        if (at(1) == 0xBB && at(2) == 0xBF) head_.erase(0, 3);
      }
    } else {
      encoding_ = Encoding::kBytes;
    }
    std::string head = std::move(head_);
    head_.clear();
    Decode(head, out);
    return;
  }
  if (encoding_ == Encoding::kBytes) {
    out.append(bytes);
  } else {
    Utf16(bytes, out);
  }
}

void textDecoder::Finish(std::string& out) {
  if (encoding_ == Encoding::kUnknown) {
    // Too short to hold a mark: the bytes as they are.
    out += head_;
    head_.clear();
    encoding_ = Encoding::kBytes;
    return;
  }
  // An odd byte or a high surrogate still waiting for its partner can no longer be completed, so
  // one replacement character stands for what is left.
  if (low_byte_ >= 0 || high_surrogate_ != 0) fmt::AppendRune(out, kReplacement);
  low_byte_ = -1;
  high_surrogate_ = 0;
}

void textDecoder::Utf16(std::string_view bytes, std::string& out) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // A negative low_byte_ means no half unit is pending. The field keeps the first byte across
    // calls, because a chunk may end between the two bytes of a unit; 41 then 00 makes 0x0041.
    if (low_byte_ < 0) {
      low_byte_ = byte;
      continue;
    }
    Unit(static_cast<std::uint16_t>(low_byte_ | byte << 8), out);
    low_byte_ = -1;
  }
}

// Joins surrogate pairs, holding a high surrogate until the next unit arrives.
void textDecoder::Unit(std::uint16_t unit, std::string& out) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_surrogate_ != 0) {
    const std::uint16_t first = high_surrogate_;
    high_surrogate_ = 0;
    if (low) {
      // For D83D DE00: 0x3D shifted by 10 is 0xF400, the low half adds 0x200, and with 0x10000 the
      // sum is U+1F600.
      fmt::AppendRune(out, 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    // The held surrogate had no partner. Only it is replaced; the current unit is still handled
    // below, so D83D 0041 gives a replacement character and then "A".
    fmt::AppendRune(out, kReplacement);
  }
  if (high) {
    high_surrogate_ = unit;
  } else {
    fmt::AppendRune(out, low ? kReplacement : unit);
  }
}

errors::Error procReaderScanner::Close() { return stream_.Close(); }

// Adds one decoded chunk to buffer_. True does not promise new text, as the decoder may be holding
// bytes back; false means the stream has ended and this call added nothing.
bool procReaderScanner::Fill() {
  if (ended_) return false;
  const std::size_t old_size = buffer_.size();
  char chunk[kChunkBytes];
  const auto [read, err] = stream_.Read(chunk, kChunkBytes);
  decoder_.Decode(std::string_view(chunk, std::min(read, kChunkBytes)), buffer_);
  // The end of the stream and a failure both end the reading; the bytes
  // that came with a failure still form the last line.
  if (err || read == 0) {
    ended_ = true;
    // Must run before the size comparison below, because what the decoder still held may be the
    // only text of the last line.
    decoder_.Finish(buffer_);
  }
  return !ended_ || buffer_.size() > old_size;
}

// Searches decoded text, since in UTF-16 a 0A byte can be half of another character. An overlong
// line yields a single LineTooLong, and the next call goes on with the line after it.
errors::Result<std::string> procReaderScanner::ReadLine() {
  std::size_t scanned = 0;  // bytes of buffer_ known to hold no line feed
  while (true) {
    const std::size_t feed = buffer_.find('\n', scanned);
    if (feed != std::string::npos) {
      // While skipping, the buffer holds only the tail of an overlong line, so even a short tail
      // before the line feed is refused.
      const bool too_long = skipping_ || feed > kMaxLineBytes;
      std::string line = too_long ? std::string() : buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      skipping_ = false;
      if (too_long) return {std::string(), LineTooLong()};
      return {DropCarriageReturn(std::move(line)), {}};
    }
    // No line feed was found, so the whole buffer is one unfinished line and its size is that
    // line's length so far.
    if (buffer_.size() > kMaxLineBytes) {
      // Too long to keep: pass over the rest of the line without holding it.
      skipping_ = true;
      buffer_.clear();
    }
    scanned = buffer_.size();
    if (!Fill()) {
      if (skipping_) {
        // Cleared so that the next call reports the end of the input and not the same line again.
        skipping_ = false;
        buffer_.clear();
        return {std::string(), LineTooLong()};
      }
      // A text that ends in a line feed leaves nothing here, so it gives no extra empty line; a
      // last line without one is still returned below.
      if (buffer_.empty()) return {std::string(), EndOfFile()};
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (line.size() > kMaxLineBytes) return {std::string(), LineTooLong()};
      return {DropCarriageReturn(std::move(line)), {}};
    }
  }
}

std::unique_ptr<procReader> procReaderFactoryImpl::GetReader(const Config& /*cfg*/, ReadCloser& reader) {
  return std::make_unique<procReaderScanner>(reader);
}

errors::Result<Summary> simpleParser::ParseEach(const Config& cfg, ReadCloser& reader,
                                                         const LineHandler& onLine) {
  Summary summary;
  // Looked up before the reader is made, so an unsupported mode fails with nothing read from the
  // stream.
  std::unique_ptr<modeHandler> handler = dependencies_.GetModeHandler(cfg.ParserMode);
  if (!handler) {
    return {summary, exception::New(std::string(kModeNotSupported),
                                    errors::Errorf("no handler for parser mode %d", cfg.ParserMode))};
  }
  std::unique_ptr<procReader> lines = dependencies_.GetReader(cfg, reader);
  while (true) {
    auto [text, err] = lines->ReadLine();
    if (err && err.Message() == kEndOfFile) return {summary, {}};
    if (err && err.Message() != kLineTooLong) return {summary, std::move(err)};
    ++summary.Lines;
    if (err) {
      if (summary.Skipped.Count++ == 0) summary.Skipped.First = summary.Lines;
      continue;
    }
    // Only a line with no characters is dropped; one made of spaces still reaches the callback,
    // with no values.
    if (cfg.IgnoreNewLine && text.empty()) continue;
    // An error from the callback ends the reading. The scanner fetches whole chunks, so the stream
    // may then stand well past the last line delivered.
    if (errors::Error stop = onLine(handler->HandleLine(text, cfg))) return {summary, std::move(stop)};
  }
}

errors::Result<std::optional<Data>> simpleParser::Parse(const Config& cfg, ReadCloser& reader) {
  Data data;
  auto [summary, err] = ParseEach(cfg, reader, [&](Line&& line) -> errors::Error {
    // A line without values has no key and would fail the lookup; it is kept in Lines but not in
    // Map. On other lines a KeyField out of range ends the whole parse.
    if (!line.Values.empty()) {
      auto [key, key_err] = getKeyValue(line, cfg.KeyField);
      if (key_err) return key_err;
      // Copied here because the line is moved into Lines below. When a key repeats, Map keeps the
      // last line and Lines keeps them all.
      data.Map[key] = line;
    }
    data.Lines.push_back(std::move(line));
    return {};
  });
  if (err) return {std::nullopt, std::move(err)};
  data.Skipped = summary.Skipped;
  return {std::move(data), {}};
}

std::unique_ptr<Parser> ParserFactoryImpl::GetParser() {
  return std::make_unique<simpleParser>(ParserDependencies{std::make_shared<modeHandlerFactoryImpl>(),
                                                           std::make_shared<procReaderFactoryImpl>()});
}

}  // namespace lib::procParser
