// The program's surroundings behind an interface, so that callers can put
// another environment in its place: the program's own directory, a file
// opened for reading, and a report of how many entries directories hold.
//
//   auto env = lib::env::FactoryEnvImpl().GetEnv();
//   auto [stream, err] = env->GetFileReader(path);   // err: the system's open error
//
// Running commands (a command's output as a stream, a "bash -c" command) is
// not offered here: nothing in the program runs a command through this
// module, and platform/process.h does that for those who do.
// Nothing here logs or retries; there is no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/procParser/stream.h"

namespace lib::env {

using ReadCloser = procParser::ReadCloser;

// Error code of GetExeDir (an exception value with the cause inside).
inline constexpr std::string_view kUnableToGetExeDirectory = "EnvUnableToGetExeDirectory";

class Env {
 public:
  virtual ~Env() = default;

  // Opens `filePath` for reading; the stream reads the file in pieces as it
  // is asked (so a file of any size is never held whole), and Close lets go
  // of it. The error is the system's, as "open <path>: <system message>"
  // (an errors::PathError); a failed read later gives "read <path>: ...".
  virtual errors::Result<std::unique_ptr<ReadCloser>> GetFileReader(const std::string& filePath) = 0;

  // The directory of the program's path (argument 0), made absolute.
  virtual errors::Result<std::string> GetExeDir() = 0;

  // A report of entry counts (files and subdirectories; 0 for a directory
  // that cannot be listed), one line per directory; never an error.
  //   no columns:  "<dirPathExpr> <count>\n"
  //   columns:     for each row r: the directory is dirPathExpr formatted
  //                (lib/fmt) with the row's values args[0][r], args[1][r], ...;
  //                the line is "<directory> <value> <value> ... <count>\n".
  // The number of rows is the length of the first column; the report ends
  // before the first row that a shorter column cannot fill.
  virtual std::unique_ptr<ReadCloser> GetDirectoryFileCount(const std::string& dirPathExpr,
                                                            const std::vector<std::vector<std::string>>& args) = 0;
};

class envImpl final : public Env {
 public:
  errors::Result<std::unique_ptr<ReadCloser>> GetFileReader(const std::string& filePath) override;
  errors::Result<std::string> GetExeDir() override;
  std::unique_ptr<ReadCloser> GetDirectoryFileCount(const std::string& dirPathExpr,
                                                    const std::vector<std::vector<std::string>>& args) override;
};

class FactoryEnv {
 public:
  virtual ~FactoryEnv() = default;
  virtual std::shared_ptr<Env> GetEnv() = 0;
};

class FactoryEnvImpl final : public FactoryEnv {
 public:
  // A new envImpl.
  std::shared_ptr<Env> GetEnv() override;
};

}  // namespace lib::env
