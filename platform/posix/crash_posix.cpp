// The last-chance handler of the host build: signal handlers for the
// synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and SIGABRT on an
// alternate stack, and a terminate handler. Each builds one report in static
// buffers, hands it to the reporter and ends the process with _exit(128 +
// signal); there is no minidump here. The build identity is the GNU
// build-id note of the executable.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>

#include "platform/crash.h"
#include "platform/crash_internal.h"
#include "platform/stack.h"

namespace platform {
namespace {

using crash_internal::FixedText;

constexpr int kMaxFrames = 48;
constexpr unsigned kDeadlineSeconds = crash_internal::kDeadlineMs / 1000;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<CrashReporter> g_reporter{nullptr};
std::atomic<bool> g_handling{false};
FixedText<64> g_address;
FixedText<2 * 64 + 1> g_build;  // at most 64 bytes of note
FixedText<kMaxFrames * 96> g_stack;
alignas(16) char g_alternate_stack[64 * 1024];

template <std::size_t N>
void AppendFrame(FixedText<N>& out, std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr) {
    out.Append("?+0x").AppendHex(address);
    return;
  }
  out.Append(crash_internal::BaseName(info.dli_fname))
      .Append("+0x")
      .AppendHex(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
}

// The executable's NT_GNU_BUILD_ID note, as `readelf -n` prints it.
int FindBuildId(dl_phdr_info* info, std::size_t, void*) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
    const unsigned char* end = at + segment.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const unsigned char* name = at + sizeof *note;
      const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          desc + note->n_descsz <= end && note->n_descsz <= 64) {
        g_build.AppendBytes(desc, note->n_descsz);
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // the executable comes first; the libraries' notes are not its
}

void FillStack() {
  g_stack.Clear();
  const StackAddresses frames = CaptureStack(2, kMaxFrames);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) g_stack.Append(" < ");
    AppendFrame(g_stack, frames[i]);
  }
}

// Should the report hang (the fault may have struck with the log's lock
// held), SIGALRM's default action ends the process at a deadline.
[[noreturn]] void Finish(const char* code, const char* what, std::uintptr_t address, int status) {
  if (g_handling.exchange(true)) _exit(status);
  alarm(kDeadlineSeconds);
  g_address.Clear();
  if (address != 0) AppendFrame(g_address, address);
  FillStack();
  if (CrashReporter report = g_reporter.load()) {
    report(CrashReport{code, what, g_address.c_str(), g_stack.c_str(), g_build.c_str(), ""});
  }
  _exit(status);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* Describe(int sig) {
  switch (sig) {
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "arithmetic fault";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "abort called";
    default: return "fatal signal";
  }
}

// The faulting instruction, where the machine's context tells it.
std::uintptr_t FaultingInstruction(void* context) {
#if defined(__x86_64__) && defined(REG_RIP)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__) && defined(REG_EIP)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#else
  (void)context;
  return 0;
#endif
}

void OnSignal(int sig, siginfo_t*, void* context) {
  Finish(SignalName(sig), Describe(sig), sig == SIGABRT ? 0 : FaultingInstruction(context), 128 + sig);
}

void OnTerminate() { Finish("terminate", "std::terminate called", 0, 128 + SIGABRT); }

}  // namespace

void InstallLastChanceHandler(const std::string& /*dump_directory*/, const std::string& /*dump_prefix*/,
                              CrashReporter report) {
  g_build.Clear();
  dl_iterate_phdr(FindBuildId, nullptr);
  g_reporter.store(report);
  stack_t alternate{};
  alternate.ss_sp = g_alternate_stack;
  alternate.ss_size = sizeof g_alternate_stack;
  sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int sig : kSignals) sigaction(sig, &action, nullptr);
  std::set_terminate(OnTerminate);
}

void RunDumpWriterIfAsked(const std::vector<std::string>& /*args*/) {}

}  // namespace platform
