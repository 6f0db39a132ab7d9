// Running programs on POSIX systems: posix_spawn with the argument vector as
// it is (no shell), standard output through a pipe, standard input and error
// from /dev/null.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/os_error_posix.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and by the second close it could belong to another open file.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int* out() { return &fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // The reset to -1 makes a second call, such as the destructor's after an early Close, do
    // nothing.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// How long Terminate waits for the process to be gone.
constexpr int kTerminateWaitMs = 5000;

// Held through a process descriptor, so that the id cannot pass to another
// process while this is open.
class PosixRunningProcess final : public RunningProcess {
 public:
  PosixRunningProcess(int pidfd, pid_t pid) : pid_(pid) { *pidfd_.out() = pidfd; }

  Result<std::string> ImagePath() override {
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    std::string path(4096, '\0');
    const ssize_t n = readlink(link.c_str(), path.data(), path.size());
    if (n < 0) return posix::ErrnoError(errno);
    path.resize(static_cast<std::size_t>(n));
    return path;
  }

  OsError Terminate(std::uint32_t /*exit_code*/) override {
    if (pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return posix::ErrnoError(errno);
    pollfd ended{pidfd_.get(), POLLIN, 0};
    const int ready = poll(&ended, 1, kTerminateWaitMs);
    if (ready < 0) return posix::ErrnoError(errno);
    if (ready == 0) return posix::ErrnoError(ETIMEDOUT);
    return OsError{};
  }

 private:
  Fd pidfd_;
  pid_t pid_;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> Run(const std::string& program, const std::vector<std::string>& args) override {
    ProcessOutput out;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from staying open in the started program; the duplicate that
    // adddup2 puts on descriptor 1 does not carry the flag and so survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return posix::ErrnoError(errno);
    Fd read_end;
    Fd write_end;
    *read_end.out() = fds[0];
    *write_end.out() = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of argv_text, so that vector must be complete before
    // this loop and outlive the spawn.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) return posix::ErrnoError(spawned);
    // The parent's write end must be closed before reading, or read would never report end of
    // file.
    write_end.Close();

    char buffer[4096];
    // The pipe is drained before waitpid: a program that fills the pipe blocks until someone
    // reads, and would never exit if the parent were already waiting.
    for (;;) {
      const ssize_t got = read(read_end.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.output.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      // What the program wrote stays with the error.
      if (errno != EINTR) return {std::move(out), posix::ErrnoError(errno)};
    }
    if (WIFEXITED(status)) {
      out.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else {
      // Without WUNTRACED, waitpid reports only exits and deaths by signal, so this is a signal:
      // SIGKILL (9) gives 137.
      out.exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return out;
  }

  Result<std::string> SystemToolPath(const std::string& tool) override {
    // The first directory holding a regular file of that name wins; stat follows symbolic links,
    // so a link to a regular file counts.
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      const std::string path = dir + tool;
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return posix::ErrnoError(ENOENT);
  }

  Result<std::unique_ptr<RunningProcess>> OpenProcess(std::uint32_t pid) override {
    const pid_t id = static_cast<pid_t>(pid);
    if (id <= 0) return posix::ErrnoError(ESRCH);
    const int fd = pidfd_open(id, 0);
    if (fd < 0) return posix::ErrnoError(errno);
    return std::unique_ptr<RunningProcess>(std::make_unique<PosixRunningProcess>(fd, id));
  }

  std::uint32_t CurrentProcessId() override { return static_cast<std::uint32_t>(getpid()); }
};

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static PosixProcessRunner runner;
  return runner;
}

}  // namespace platform
