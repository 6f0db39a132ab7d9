// The command-line splitter. UTF-8 keeps every byte of a multi-byte character
// above 0x7F, so the blanks, quotes and backslashes it looks for are never
// part of one.
#include "platform/command_line.h"

#include <cstddef>
#include <iterator>

#include "base/strings.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  if (line.empty()) return args;

  // The program name: no escapes at all.
  std::size_t at = 0;
  if (line[0] == '"') {
    const std::size_t close = line.find('"', 1);
    args.emplace_back(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    at = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (at < line.size() && !IsBlank(line[at])) ++at;
    args.emplace_back(line.substr(0, at));
  }

  std::vector<std::string> rest = SplitArguments(line.substr(at));
  args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return args;
}

std::vector<std::string> SplitOwnCommandLine(std::string_view line, std::string_view executable) {
  const auto startsWithPath = [&](std::string_view path) {
    if (path.empty() || line.size() < path.size() || (line.size() > path.size() && !IsBlank(line[path.size()]))) {
      return false;
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (base::ToLowerAscii(line[i]) != base::ToLowerAscii(path[i])) return false;
    }
    return true;
  };
  if (line.empty() || line[0] == '"' || executable.find_first_of(" \t") == std::string_view::npos) {
    return SplitCommandLine(line);
  }
  std::size_t length = 0;
  if (startsWithPath(executable)) {
    length = executable.size();
  } else if (const std::size_t dot = executable.rfind('.');
             dot != std::string_view::npos && executable.find_first_of("\\/", dot) == std::string_view::npos &&
             startsWithPath(executable.substr(0, dot))) {
    length = dot;  // started without the extension, which the system adds
  } else {
    return SplitCommandLine(line);
  }
  std::vector<std::string> args{std::string(line.substr(0, length))};
  std::vector<std::string> rest = SplitArguments(line.substr(length));
  args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return args;
}

std::vector<std::string> SplitArguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t at = 0;
  // `quotes` is 1 inside a quoted part, 0 outside; it counts the quotes of a
  // run to find the one that is literal.
  int quotes = 0;
  std::size_t backslashes = 0;
  std::string* arg = nullptr;
  while (at < line.size()) {
    const char c = line[at];
    if (IsBlank(c) && quotes == 0) {
      arg = nullptr;
      backslashes = 0;
      ++at;
      continue;
    }
    if (arg == nullptr) arg = &args.emplace_back();
    if (c == '\\') {
      arg->push_back('\\');
      ++backslashes;
      ++at;
      continue;
    }
    if (c == '"') {
      arg->resize(arg->size() - backslashes / 2);  // 2n or 2n+1 backslashes: n stay
      if (backslashes % 2 == 1) {
        arg->back() = '"';  // the odd backslash becomes the literal quote
      } else {
        ++quotes;
      }
      backslashes = 0;
      ++at;
      for (; at < line.size() && line[at] == '"'; ++at) {
        if (++quotes == 3) {
          arg->push_back('"');
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
      continue;
    }
    arg->push_back(c);
    backslashes = 0;
    ++at;
  }
  return args;
}

}  // namespace platform
