// Supervised routines: Recover runs a routine so that a fault (an exception
// of any kind) inside it never takes the process down. The fault becomes one
// error value — the routine's name, the fault and the stack where it was
// thrown — handed to the routine's handler, which decides whether to run the
// routine again.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/installable.h"
#include "lib/errors/errors.h"
#include "lib/runtime/logger/logger.h"
#include "platform/thread.h"

namespace lib::exec::with {

using Routine = std::function<void()>;
using Handler = std::function<void(const std::string& transaction, const errors::Error& fault)>;

// The logger of the runner's own entries. The system's own is the
// "ExecuteWith" logger (level OFF, destination DISCARD), so they are dropped
// unless a test installs another.
extern base::Installable<runtime::logger::Log> Log;

// The fault error: "<name>-Recovered:<fault> Stack Trace :: <trace>".
class Fault final : public errors::Value {
 public:
  Fault(std::string name, std::string fault, std::string trace);
  std::string Message() const override;
  // The message; under %v and %s the trace keeps its lines in a log entry.
  void Format(fmt::State& state) const override;
  const std::string& Name() const { return name_; }
  // The fault value in its default printed form (an exception's what()).
  const std::string& FaultText() const { return fault_; }
  // The stack where the fault was thrown, innermost first, one frame as
  // "\t\t<function>\n\t<file>:<line>\n".
  const std::string& Trace() const { return trace_; }

 private:
  std::string name_;
  std::string fault_;
  std::string trace_;
};

// The exception being handled, in its default printed form (what() of a
// std::exception, the text of a thrown text, else a plain description).
// Call only inside a catch block.
std::string CurrentFaultText();

// Runs `fn` in the calling task and returns when it has returned or when its
// fault has been handled. Never lets a fault through.
void Recover(std::string_view name, std::string_view transaction, const Routine& fn, const Handler& handler);

// The rule of every long-running routine of this program, in the calling
// task: a fault is handed to `onFault` (which may be empty: no entry of its
// own) and the routine runs once more; a second fault ends the call.
void RecoverOnceMore(std::string_view name, std::string_view transaction, const Routine& fn,
                     const Handler& onFault);

// A routine that runs until its stop token is requested (or for less); every
// wait in it goes through platform::GetClock().Wait with that token.
using StoppableRoutine = std::function<void(std::stop_token)>;

// The stack each task reserves, where the system's default would be 2 MiB.
// The deepest task measured (under Wine, the pages each task's stack
// touched while the monitors restarted the agent core and reported over
// HTTPS) used 12 KiB of it; the rest is margin for a fault's handling.
inline constexpr std::size_t kTaskStackBytes = 256 * 1024;

// How a supervisor makes the thread of a task (the task's name, its stack
// reservation, its body): platform::StartThread unless a test stands in.
using ThreadStarter = std::function<base::Result<platform::Thread, platform::OsError>(
    const std::string& name, std::size_t stackBytes, std::function<void()> body)>;

// Start's refusal once a stop was asked: "the supervisor is stopping".
extern const errors::Error ErrStopping;

// The owner of long-running tasks. Each task runs its routine under
// RecoverOnceMore, on a thread of its own (kTaskStackBytes of stack), with
// the supervisor's stop token;
// the one more run after a fault is left out once a stop was asked. Stop
// asks every task to stop and joins them, so that nothing a task borrows
// goes before the task. Start may be called from any task, including the
// supervisor's own; Stop and the destructor never from one of its tasks.
class Supervisor {
 public:
  explicit Supervisor(ThreadStarter startThread = defaultStarter());
  ~Supervisor();  // Stop()
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts a task. None when it runs; ErrStopping once a stop was asked;
  // otherwise the system's reason why no thread could be made. Nothing is
  // started on an error, and the caller decides what a task that never ran
  // means (a task that does not run is never silent).
  [[nodiscard]] errors::Error Start(std::string name, std::string transaction, StoppableRoutine routine,
                                    Handler onFault = {});

  // Wakes every task's waits at once; returns without waiting for them.
  void RequestStop();
  std::stop_token Token() const { return source_.get_token(); }

  // RequestStop, then joins every task.
  void Stop();

  static ThreadStarter defaultStarter();

 private:
  errors::Error launch(const std::string& name, std::function<void()> body);

  const ThreadStarter startThread_;
  std::stop_source source_;
  std::mutex mu_;
  bool stopping_ = false;  // under mu_: no task is started after it is set
  std::vector<platform::Thread> tasks_;
};

}  // namespace lib::exec::with
