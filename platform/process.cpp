// The quoting of Windows command lines (plain text work, the same on every
// system so that the host tests it too). The runners themselves are in
// posix/ or win32/.
#include "platform/process.h"

namespace platform {
namespace {

bool NeedsQuotes(std::string_view arg) {
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string QuoteWindowsArgument(std::string_view arg) {
  if (!NeedsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes: n literal ones, then the escape of the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled, or they would escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // Argument 0 ends at the next quote when it starts with one, at the next
  // blank otherwise; backslashes are literal there. A path holds no quote.
  std::string line;
  if (program.find_first_of(" \t") != std::string_view::npos || program.empty()) {
    line.append("\"").append(program).append("\"");
  } else {
    line.append(program);
  }
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace platform
