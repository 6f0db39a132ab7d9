// The environment reader: a file read through lib/env in pieces of any size
// gives back its bytes exactly, whatever the buffer sizes asked for; the
// directory report has one line per row, each ending in a count.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/env/env.h"
#include "platform/file.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/scratch.h"

namespace {

// Reads until a read gives zero bytes, asking for the sizes in turn: {3, 5} asks for 3, 5, 3 and
// so on, and an empty list for 4096 each time. A size of 0 must not be passed, as its empty read
// would look like the end of the stream.
std::string ReadAll(lib::procParser::ReadCloser& stream, const std::vector<std::size_t>& sizes) {
  std::string out;
  std::string buffer;
  for (std::size_t i = 0;; ++i) {
    const std::size_t want = sizes.empty() ? 4096 : sizes[i % sizes.size()];
    buffer.resize(want);
    const auto [got, err] = stream.Read(buffer.data(), want);
    FUZZ_CHECK(!err, "a file that is there reads without error");
    FUZZ_CHECK(got <= want, "a read stays within its buffer");
    // Appends the bytes received and not the whole buffer, since a read may give fewer than it was
    // asked for.
    out.append(buffer, 0, got);
    if (got == 0) return out;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::size_t> sizes(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (std::size_t& s : sizes) s = in.ConsumeIntegralInRange<std::size_t>(1, 9000);
  const std::string expression = in.ConsumeRandomLengthString(48);
  std::vector<std::vector<std::string>> columns(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& column : columns) {
    column.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (std::string& value : column) value = in.ConsumeRandomLengthString(8);
  }
  // Taken last because it uses up the rest of the input; sizes, expression and columns must be
  // drawn before it.
  const std::string content = in.ConsumeRemainingBytesAsString();

  // Static, so the path is made once per process and each input writes its content to the same
  // file.
  static const std::string path = fuzz::ScratchFile("env.txt");
  // A failed write says nothing about the reader, so the input is dropped without a finding.
  if (platform::WriteFile(path, content)) return 0;
  auto environment = lib::env::FactoryEnvImpl().GetEnv();
  auto [stream, err] = environment->GetFileReader(path);
  FUZZ_CHECK(!err && stream, "a file that is there opens");
  FUZZ_CHECK(ReadAll(*stream, sizes) == content, "the file reads back as written");
  FUZZ_CHECK(!stream->Close(), "the file closes");

  // Directories named under the scratch folder only.
  const std::string scratch_dir = path.substr(0, path.rfind('/') + 1);
  auto report = environment->GetDirectoryFileCount(scratch_dir + expression, columns);
  FUZZ_CHECK(report != nullptr, "a report is always given");
  const std::string text = ReadAll(*report, {});
  // The shortest column sets the number of rows: columns of 3, 1 and 2 values give one row, and an
  // empty column gives none. With no columns at all, one row is expected.
  std::size_t rows = columns.empty() ? 1 : columns.front().size();
  for (const auto& column : columns) rows = std::min(rows, column.size());
  // A line feed in the folder's name or a value would split a line.
  bool one_line_each = expression.find('\n') == std::string::npos && path.find('\n') == std::string::npos;
  for (const auto& column : columns) {
    for (const std::string& value : column) one_line_each = one_line_each && value.find('\n') == std::string::npos;
  }
  // The reads above have been checked by now; such an input skips just the line count, which would
  // not match the rows.
  if (!one_line_each) return 0;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    FUZZ_CHECK(end != std::string::npos, "every report line ends with a line feed");
    const std::string line = text.substr(at, end - at);
    // Searches from the end, because the folder's name and the values may hold blanks themselves:
    // in "a b 12" the count is "12".
    const std::size_t blank = line.rfind(' ');
    FUZZ_CHECK(blank != std::string::npos && blank + 1 < line.size(), "every report line ends in a count");
    for (char c : line.substr(blank + 1)) FUZZ_CHECK(c >= '0' && c <= '9', "the count is a number");
    ++lines;
    at = end + 1;
  }
  // Compared after the loop has used up the text, so both a missing row and an extra one fail
  // here.
  FUZZ_CHECK(lines == rows, "one report line per row that every column fills");
  return 0;
}
