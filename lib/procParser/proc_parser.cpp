#include "lib/procParser/proc_parser.h"

#include "lib/exception/exception.h"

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

std::string DropCarriageReturn(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

errors::Error EndOfFile() { return errors::New(std::string(kEndOfFile)); }

// The value of `line` at `index`, or kIndexOutOfRange.
std::pair<std::string, errors::Error> getKeyValue(const Line& line, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= line.Values.size()) {
    return {std::string(), exception::New(std::string(kIndexOutOfRange), {})};
  }
  return {line.Values[static_cast<std::size_t>(index)], {}};
}

}  // namespace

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
    default:
      return nullptr;
  }
}

errors::Error procReaderScanner::Close() { return stream_.Close(); }

bool procReaderScanner::Fill() {
  if (ended_) return false;
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kChunkBytes);
  std::size_t read = 0;
  const errors::Error err = stream_.Read(buffer_.data() + old_size, kChunkBytes, read);
  buffer_.resize(old_size + std::min(read, kChunkBytes));
  // The end of the stream and a failure both end the reading; the bytes
  // that came with a failure still form the last line.
  if (err || read == 0) ended_ = true;
  return !ended_ || buffer_.size() > old_size;
}

std::pair<std::string, errors::Error> procReaderScanner::ReadLine() {
  std::size_t scanned = 0;  // bytes of buffer_ known to hold no line feed
  while (true) {
    const std::size_t feed = buffer_.find('\n', scanned);
    if (feed != std::string::npos) {
      if (feed > kMaxLineBytes) break;
      std::string line = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return {DropCarriageReturn(std::move(line)), {}};
    }
    scanned = buffer_.size();
    if (buffer_.size() > kMaxLineBytes) break;
    if (!Fill()) {
      if (buffer_.empty()) return {std::string(), EndOfFile()};
      if (buffer_.size() > kMaxLineBytes) break;
      std::string line = std::move(buffer_);
      buffer_.clear();
      return {DropCarriageReturn(std::move(line)), {}};
    }
  }
  // A line longer than the limit: nothing after it is read.
  ended_ = true;
  buffer_.clear();
  return {std::string(), EndOfFile()};
}

std::unique_ptr<procReader> procReaderFactoryImpl::GetReader(const Config& /*cfg*/, ReadCloser& reader) {
  return std::make_unique<procReaderScanner>(reader);
}

std::pair<std::optional<Data>, errors::Error> simpleParser::Parse(const Config& cfg, ReadCloser& reader) {
  std::unique_ptr<modeHandler> handler = dependencies_.GetModeHandler(cfg.ParserMode);
  if (!handler) {
    return {std::nullopt, exception::New(std::string(kModeNotSupported),
                                         errors::Errorf("no handler for parser mode %d", cfg.ParserMode))};
  }
  std::unique_ptr<procReader> lines = dependencies_.GetReader(cfg, reader);
  Data data;
  while (true) {
    auto [text, err] = lines->ReadLine();
    if (err) {
      if (err.Message() == kEndOfFile) return {std::move(data), {}};
      return {std::nullopt, std::move(err)};
    }
    if (cfg.IgnoreNewLine && text.empty()) continue;
    Line line = handler->HandleLine(text, cfg);
    if (!line.Values.empty()) {
      auto [key, key_err] = getKeyValue(line, cfg.KeyField);
      if (key_err) return {std::nullopt, std::move(key_err)};
      data.Map[key] = line;
    }
    data.Lines.push_back(std::move(line));
  }
}

std::unique_ptr<Parser> ParserFactoryImpl::GetParser() {
  return std::make_unique<simpleParser>(ParserDependencies{std::make_shared<modeHandlerFactoryImpl>(),
                                                           std::make_shared<procReaderFactoryImpl>()});
}

}  // namespace lib::procParser
