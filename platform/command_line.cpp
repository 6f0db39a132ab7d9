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

// `image` without the ".exe" that the system appends to a program name
// that has no extension; empty when the image has none to take off.
std::string_view WithoutAddedExe(std::string_view image) {
  constexpr std::string_view kExe = ".exe";
  if (image.size() <= kExe.size() || !base::EqualFoldAscii(image.substr(image.size() - kExe.size()), kExe)) return {};
  const std::string_view stem = image.substr(0, image.size() - kExe.size());
  const std::size_t last = stem.find_last_of("\\/");
  const std::string_view name = last == std::string_view::npos ? stem : stem.substr(last + 1);
  if (name.empty() || name.find('.') != std::string_view::npos) return {};
  return stem;
}

// The length of the program name at the start of the unquoted `line` when
// that name is `executable` (ASCII letter case aside; without its ".exe",
// which the system adds to a name without an extension) and a blank or the
// line's end follows it; 0 otherwise.
std::size_t UnquotedProgramLength(std::string_view line, std::string_view executable) {
  const auto startsWithPath = [&](std::string_view path) {
    if (path.empty() || line.size() < path.size() || (line.size() > path.size() && !IsBlank(line[path.size()]))) {
      return false;
    }
    return base::EqualFoldAscii(line.substr(0, path.size()), path);
  };
  if (startsWithPath(executable)) return executable.size();
  const std::string_view stem = WithoutAddedExe(executable);
  return startsWithPath(stem) ? stem.size() : 0;
}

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
  if (line.empty() || line[0] == '"' || executable.find_first_of(" \t") == std::string_view::npos) {
    return SplitCommandLine(line);
  }
  const std::size_t length = UnquotedProgramLength(line, executable);
  if (length == 0) return SplitCommandLine(line);
  std::vector<std::string> args{std::string(line.substr(0, length))};
  std::vector<std::string> rest = SplitArguments(line.substr(length));
  args.insert(args.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return args;
}

bool CommandLineRuns(std::string_view line, std::string_view executable) {
  if (line.empty() || executable.empty()) return false;
  if (line[0] != '"') return UnquotedProgramLength(line, executable) > 0;
  const std::size_t close = line.find('"', 1);
  const std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  const std::string_view stem = WithoutAddedExe(executable);
  return base::EqualFoldAscii(name, executable) || (!stem.empty() && base::EqualFoldAscii(name, stem));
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
