// A Windows command line split into its arguments, by the rules the system's
// own splitter (shell32's CommandLineToArgvW) applies, so that the process
// needs no shell32 for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments of `line` (UTF-8), program name first:
//   - the program name runs up to the first blank (space or tab), or, when
//     the line starts with a quote, up to the next quote, taken as it is;
//   - the other arguments are separated by runs of blanks outside quotes;
//     2n backslashes before a quote give n backslashes and the quote opens or
//     closes a quoted part, 2n+1 give n backslashes and a literal quote;
//     backslashes before anything else are literal; a quote right after the
//     one that closed a quoted part gives a literal quote (and the part stays
//     closed), as does the third of three quotes in a row outside one.
// Empty for an empty line (the system then names the executable itself).
std::vector<std::string> SplitCommandLine(std::string_view line);

// SplitCommandLine for this process's own line, where `executable` is the
// system's full path of the running executable: when the line does not
// begin with a quote but with that path (ASCII letter case aside, its
// ".exe" optional) and a blank or the line's end, the whole path as the
// line has it is the program name. That is the line of a service whose
// binary path holds a blank and no quotes, which the rules above cut at the
// blank ("C:\Program"), shifting every argument by one.
std::vector<std::string> SplitOwnCommandLine(std::string_view line, std::string_view executable);

// Whether `line`, a service's binary path as the SCM holds it, runs the
// program `executable` (a full path, as the system names a process's
// image): the quoted program name, or the unquoted line's beginning up to a
// blank or its end, is that path, ASCII letter case aside (and without its
// ".exe" when the name has no extension, to which the system appends it). An unquoted path with blanks is read as the system reads it, so
// "C:\Program Files\A\agent.exe -x" runs C:\Program Files\A\agent.exe, or
// C:\Program.exe where that exists.
bool CommandLineRuns(std::string_view line, std::string_view executable);

// The arguments of `text`, the part of a command line after its program
// name, by the rules above (for a caller that finds the program name its own
// way, as the SCM does in a service's binary path).
std::vector<std::string> SplitArguments(std::string_view text);

}  // namespace platform
