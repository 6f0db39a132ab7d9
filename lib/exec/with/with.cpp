#include "lib/exec/with/with.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "lib/exception/exception.h"
#include "platform/clock.h"
#include "platform/stack.h"

namespace lib::exec::with {

namespace {

namespace logger = runtime::logger;

logger::Log& executeWithLog() {
  static logger::Log* const own = [] {
    logger::Config config;
    config.Name = "ExecuteWith";
    config.LogLevel = logger::kOff;
    config.Destination = logger::kDiscard;
    // Made once; a logger of the name made before is the one to use.
    auto [log, taken] = logger::Create(config);
    base::Ignore(taken);
    return log;
  }();
  return *own;
}

logger::Log& runnerLog() { return Log.Get(); }

}  // namespace

constinit base::Installable<runtime::logger::Log> Log{executeWithLog};

std::string CurrentFaultText() {
  try {
    // Rethrows the exception in hand so that the clauses below can sort it by type; with none
    // being handled, this would end the process through std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    // A thrown null pointer gives empty text, since a std::string must not be built from null.
    return text ? text : "";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "non-standard exception";
  }
}

namespace {

// The stack of the throw being handled; call inside a catch block.
std::string thrownTrace() {
  std::string trace;
  for (std::uintptr_t address : platform::ThrownStack()) exception::AppendFrame(trace, address);
  return trace;
}

void handle(std::string_view name, std::string_view transaction, const errors::Error& trace,
            const Handler& handler) {
  logger::Log& log = runnerLog();
  log.Info(transaction, "%s Recovered and Handler called", name);
  try {
    if (handler) {
      handler(std::string(transaction), trace);
    } else {
      log.Fatal(transaction, "%s-Recovered-No-Handler", "%v", name, trace);
    }
  } catch (...) {
    const std::string fault = CurrentFaultText();
    const std::string stack = thrownTrace();
    log.Fatal(transaction, "%s-handlerRecovered", "handleRecovered : Routine %s, error %v, trace : %s", name,
              name, fault, fmt::Lines(stack));
  }
}

}  // namespace

Fault::Fault(std::string name, std::string fault, std::string trace)
    : name_(std::move(name)), fault_(std::move(fault)), trace_(std::move(trace)) {}

std::string Fault::Message() const {
  return fmt::Sprintf("%s-Recovered:%v Stack Trace :: %s", name_, fault_, trace_);
}

void Fault::Format(fmt::State& state) const {
  if (state.Verb() != 'v' && state.Verb() != 's') {
    errors::Value::Format(state);
    return;
  }
  // The message, with the trace's line breaks as the trace's own.
  fmt::Appendf(state.Out(), "%s-Recovered:%v Stack Trace :: ", name_, fault_);
  state.WriteLines(trace_);
}

void Recover(std::string_view name, std::string_view transaction, const Routine& fn, const Handler& handler) {
  errors::Error fault;
  try {
    fn();
    return;
  } catch (...) {
    fault = errors::Error(std::make_shared<Fault>(std::string(name), CurrentFaultText(), thrownTrace()));
  }
  // The handler runs after the faulted routine's state has been left.
  handle(name, transaction, fault, handler);
}

void RecoverOnceMore(std::string_view name, std::string_view transaction, const Routine& fn,
                     const Handler& onFault) {
  Recover(name, transaction, fn, [&](const std::string& tx, const errors::Error& fault) {
    // onFault runs before the second run, so if it throws, fn is not run again.
    if (onFault) onFault(tx, fault);
    fn();
  });
}

const errors::Error ErrStopping = errors::New("the supervisor is stopping");

ThreadStarter Supervisor::defaultStarter() {
  return [](const std::string&, std::size_t stackBytes, std::function<void()> body) {
    return platform::StartThread(stackBytes, std::move(body));
  };
}

Supervisor::Supervisor(ThreadStarter startThread) : startThread_(std::move(startThread)) {}

Supervisor::~Supervisor() { Stop(); }

errors::Error Supervisor::Start(std::string name, std::string transaction, StoppableRoutine routine,
                                Handler onFault) {
  const std::stop_token stop = source_.get_token();
  const std::string taskName = name;
  return launch(
      taskName,
      [name = std::move(name), transaction = std::move(transaction), routine = std::move(routine),
       onFault = std::move(onFault), stop] {
        Recover(name, transaction, [&] { routine(stop); },
                [&](const std::string& tx, const errors::Error& fault) {
                  if (onFault) onFault(tx, fault);
                  if (!stop.stop_requested()) routine(stop);
                });
      });
}

errors::Error Supervisor::launch(const std::string& name, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return ErrStopping;
  tasks_.reserve(tasks_.size() + 1);  // so that keeping the started task cannot fail
  auto [task, err] = startThread_(name, kTaskStackBytes, std::move(body));
  if (err) return errors::FromOs(std::move(err));
  tasks_.push_back(std::move(task));
  return {};
}

void Supervisor::RequestStop() {
  // The token is set before the announcement, so that a wait woken by it already sees the stop.
  source_.request_stop();
  platform::AnnounceStop();
}

void Supervisor::Stop() {
  std::vector<platform::Thread> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Taking the list out lets the joins run without the lock, so a task that calls Start
    // meanwhile is refused instead of blocking the join forever. A second Stop, such as the
    // destructor's, finds no tasks left to join.
    tasks.swap(tasks_);
  }
  RequestStop();
  // A task started while the lock above was not yet taken is in `tasks`;
  // none can be added afterwards.
  for (platform::Thread& task : tasks) task.Join();
}

}  // namespace lib::exec::with
