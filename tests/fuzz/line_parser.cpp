// The line parser over a text served in pieces of any size, and over a read
// that fails midway: the pieces never change what is parsed, a failed read
// parses as the text up to it, the streamed parse sees the lines the whole
// parse keeps, and every value is trimmed and not empty.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/procParser/proc_parser.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/streams.h"

namespace {

namespace pp = lib::procParser;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct Streamed {
  std::vector<std::vector<std::string>> lines;
  pp::Summary summary;
  bool failed = false;
};

Streamed ParseEach(const pp::Config& cfg, pp::ReadCloser& stream) {
  Streamed out;
  auto parser = pp::ParserFactoryImpl().GetParser();
  auto [summary, err] = parser->ParseEach(cfg, stream, [&out](pp::Line&& line) {
    out.lines.push_back(std::move(line.Values));
    return lib::errors::Error();
  });
  out.summary = summary;
  out.failed = static_cast<bool>(err);
  return out;
}

bool SameLines(const std::vector<pp::Line>& a, const std::vector<std::vector<std::string>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Values != b[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  pp::Config cfg;
  static constexpr pp::Mode kModes[] = {pp::ModeKeyValue, pp::ModeTabular, pp::ModeSeparator, 0};
  cfg.ParserMode = kModes[in.ConsumeIntegralInRange<int>(0, 3)];
  cfg.IgnoreNewLine = in.ConsumeBool();
  cfg.KeyField = in.ConsumeIntegralInRange<int>(-1, 3);
  cfg.Separator = in.ConsumeRandomLengthString(3);
  std::vector<std::size_t> pieces(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (std::size_t& p : pieces) p = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  const bool fails = in.ConsumeBool();
  const std::size_t fail_at = in.ConsumeIntegral<std::uint16_t>();
  // A run of bytes about as long as the longest line the reader keeps, so
  // that both sides of the limit are reached.
  const bool long_run = in.ConsumeBool();
  const std::size_t run_at = in.ConsumeIntegral<std::uint16_t>();
  const std::size_t run_length = pp::kMaxLineBytes - 2 + in.ConsumeIntegralInRange<std::size_t>(0, 4);
  std::string text = in.ConsumeRemainingBytesAsString();
  if (long_run) text.insert(std::min(run_at, text.size()), run_length, 'x');

  auto parser = pp::ParserFactoryImpl().GetParser();
  pp::MemoryStream whole(text);
  auto [data_whole, err_whole] = parser->Parse(cfg, whole);
  FUZZ_CHECK(data_whole.has_value() != static_cast<bool>(err_whole), "a parse gives data or an error");

  fuzz::PieceStream in_pieces(text, pieces, text.size() + 1);
  auto [data_pieces, err_pieces] = parser->Parse(cfg, in_pieces);
  FUZZ_CHECK(static_cast<bool>(err_pieces) == static_cast<bool>(err_whole), "pieces parse as the whole text");
  if (data_whole) {
    FUZZ_CHECK(data_pieces->Lines.size() == data_whole->Lines.size(), "pieces give the same lines");
    for (std::size_t i = 0; i < data_whole->Lines.size(); ++i) {
      FUZZ_CHECK(data_pieces->Lines[i].Values == data_whole->Lines[i].Values, "pieces give the same values");
    }
    FUZZ_CHECK(data_pieces->Map.size() == data_whole->Map.size(), "pieces give the same keys");
    FUZZ_CHECK(data_pieces->Skipped.Count == data_whole->Skipped.Count &&
                   data_pieces->Skipped.First == data_whole->Skipped.First,
               "pieces skip the same lines");
    for (const pp::Line& line : data_whole->Lines) {
      for (const std::string& value : line.Values) {
        FUZZ_CHECK(!value.empty(), "no value is empty");
        FUZZ_CHECK(!IsBlank(value.front()) && !IsBlank(value.back()), "every value is trimmed");
      }
    }
  }

  if (cfg.ParserMode != 0) {
    pp::MemoryStream again(text);
    const Streamed streamed = ParseEach(cfg, again);
    FUZZ_CHECK(!streamed.failed, "a streamed parse of a text without failing reads succeeds");
    if (data_whole) {
      FUZZ_CHECK(SameLines(data_whole->Lines, streamed.lines), "the streamed parse sees the same lines");
      FUZZ_CHECK(streamed.summary.Skipped.Count == data_whole->Skipped.Count, "the streamed parse skips the same");
    }
  }

  if (fails && cfg.ParserMode != 0) {
    // A read that fails at an offset ends the text there.
    const std::size_t at = std::min(fail_at, text.size());
    fuzz::PieceStream failing(text, pieces, at);
    const Streamed cut = ParseEach(cfg, failing);
    pp::MemoryStream prefix(text.substr(0, at));
    const Streamed expected = ParseEach(cfg, prefix);
    FUZZ_CHECK(cut.failed == expected.failed, "a failed read ends the parse as the text's end does");
    FUZZ_CHECK(cut.lines == expected.lines, "a failed read keeps the lines before it");
  }
  return 0;
}
