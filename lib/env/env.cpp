/*
 * Answers the environment interface through the platform layer. A failed open or read becomes a
 * path error and a failure to find the program's directory becomes an exception value with a code,
 * while a failed listing only shows up as a count of 0. An opened file is handed out as a stream
 * that owns the handle, so the environment object itself keeps nothing. The directory report is
 * first built whole as text and then handed out as a stream over that text.
 */
#include "lib/env/env.h"

#include "lib/exception/exception.h"
#include "lib/fmt/fmt.h"
#include "platform/file.h"
#include "platform/host.h"

namespace lib::env {
namespace {

// A forward slash counts beside the platform's own separator, so a mixed path such as "C:/a\b.exe"
// is cut at its last separator of either kind.
bool IsSeparator(char c) { return c == '/' || c == platform::PathSeparator(); }

// A file read piece by piece as the reader asks; Close lets go of it.
class FileStream final : public ReadCloser {
 public:
  FileStream(std::string path, std::unique_ptr<platform::InputFile> file)
      : path_(std::move(path)), file_(std::move(file)) {}

  errors::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    // Close leaves file_ null, so a later read gives "read <path>: file already closed" and never
    // reaches the null pointer.
    if (!file_) return errors::FromPath("read", path_, platform::OsError{platform::OsError::Kind::kOther, 0,
                                                                          "file already closed"});
    auto [got, os] = file_->Read(buffer, size);
    if (os) return errors::FromPath("read", path_, std::move(os));
    return got;
  }
  errors::Error Close() override {
    // Destroying the InputFile is what lets go of it; a second Close finds null and succeeds as
    // well.
    file_.reset();
    return {};
  }

 private:
  std::string path_;
  std::unique_ptr<platform::InputFile> file_;
};

std::size_t EntryCount(const std::string& dir) {
  auto [entries, os] = platform::ListDirectory(dir);
  // A directory that cannot be listed counts the same as an empty one, and the report goes on with
  // the next row.
  if (os) return 0;
  return entries.size();
}

}  // namespace

errors::Result<std::unique_ptr<ReadCloser>> envImpl::GetFileReader(const std::string& filePath) {
  // The stream reads the file as its reader asks, so that a large file is
  // never held whole.
  auto [file, os] = platform::OpenRead(filePath);
  if (os) return {nullptr, errors::FromPath("open", filePath, std::move(os))};
  std::unique_ptr<ReadCloser> stream = std::make_unique<FileStream>(filePath, std::move(file));
  return {std::move(stream), errors::Error()};
}

errors::Result<std::string> envImpl::GetExeDir() {
  const std::vector<std::string> args = platform::ProcessArguments();
  const std::string program = args.empty() ? std::string() : args[0];
  // The directory part with its final separator, so that "C:\x.exe" gives
  // "C:\" (not "C:", the current directory of drive C).
  std::size_t end = program.size();
  while (end > 0 && !IsSeparator(program[end - 1])) --end;
  // For "/usr/bin/tool" the scan stops at 9 and leaves "/usr/bin/"; a bare "tool", or no arguments
  // at all, ends at 0 and means the current directory.
  const std::string dir = end == 0 ? std::string(".") : program.substr(0, end);
  auto [absolute, os] = platform::AbsolutePath(dir);
  if (os) {
    return {std::string(), exception::New(std::string(kUnableToGetExeDirectory),
                                          errors::Errorf("absolute %s: %s", dir, os.message))};
  }
  // The directory without a final separator, unless it is a root ("/", "C:\").
  while (absolute.size() > 1 && IsSeparator(absolute.back()) && absolute[absolute.size() - 2] != ':') {
    // One separator goes per pass, so "/opt//" ends as "/opt". The size test comes first in the
    // condition and keeps the size() - 2 index in range.
    absolute.pop_back();
  }
  return {std::move(absolute), {}};
}

std::unique_ptr<ReadCloser> envImpl::GetDirectoryFileCount(const std::string& dirPathExpr,
                                                           const std::vector<std::vector<std::string>>& args) {
  std::string report;
  if (args.empty()) {
    // Without columns the expression is taken literally, so a percent sign in it stays as it is.
    fmt::Appendf(report, "%s %d\n", dirPathExpr, EntryCount(dirPathExpr));
    return std::make_unique<procParser::MemoryStream>(std::move(report));
  }
  const std::size_t rows = args.front().size();
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<const std::string*> values;
    for (const std::vector<std::string>& column : args) {
      // The whole row is gathered before the report is touched, so a short column leaves no
      // partial line: {{"a","b"},{"x"}} reports the row a, x and stops at b.
      if (r >= column.size()) return std::make_unique<procParser::MemoryStream>(std::move(report));
      values.push_back(&column[r]);
    }
    std::vector<fmt::Arg> erased;
    for (const std::string* value : values) erased.push_back(fmt::detail::MakeArg(*value));
    // With "/data/%s/%s" and the row a, x the directory is "/data/a/x", and three entries in it
    // give the line "/data/a/x a x 3".
    const std::string dir = fmt::Sprintfv(dirPathExpr, erased);
    report += dir;
    report += ' ';
    for (const std::string* value : values) {
      report += *value;
      report += ' ';
    }
    fmt::Appendf(report, "%d\n", EntryCount(dir));
  }
  return std::make_unique<procParser::MemoryStream>(std::move(report));
}

std::shared_ptr<Env> FactoryEnvImpl::GetEnv() { return std::make_shared<envImpl>(); }

}  // namespace lib::env
