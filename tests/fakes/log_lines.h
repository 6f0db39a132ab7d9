// Matching captured log lines by transaction ID, level and whole message:
// a line is "<time> <host> <service> <tx> <file:line> <LEVEL6> <message>\n".
#pragma once

#include <string>
#include <vector>

namespace fakes {

// How many of `lines` carry `tx`, `level` ("INFO", "ERROR", ...) and end in
// exactly `message` (for an error: the code, a blank, the text).
inline int CountEntries(const std::vector<std::string>& lines, const std::string& tx, std::string level,
                        const std::string& message) {
  level.resize(6, ' ');
  const std::string tail = " " + level + " " + message + "\n";
  int n = 0;
  for (const std::string& line : lines) {
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
        line.find(" " + tx + " ") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// The messages of `lines` (everything after the level), in order.
inline std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  static const char* const kLevels[] = {" TRACE  ", " DEBUG  ", " INFO   ", " WARN   ", " ERROR  ", " FATAL  "};
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    for (const char* level : kLevels) {
      const std::size_t at = line.find(level);
      if (at != std::string::npos) {
        std::string message = line.substr(at + 8);
        if (!message.empty() && message.back() == '\n') message.pop_back();
        out.push_back(message);
        break;
      }
    }
  }
  return out;
}

}  // namespace fakes
