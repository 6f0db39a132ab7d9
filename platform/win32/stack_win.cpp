// Resolution in the Windows build: GCC's libbacktrace (built from Debian's
// gcc-12-source, see platform/stack.cmake) reads the executable's COFF symbol
// table (function names) and its DWARF (file and line). It knows the image
// only as laid out in the file, at its preferred base; the loader may place it
// elsewhere (dynamic base), so an address is turned into an offset from the
// actual base and looked up at preferred base + offset. Every frame carries
// module + offset, so that a trace can be resolved offline with
// `i686-w64-mingw32-addr2line -f -e x.exe <preferred base + offset>`.
//
// An MSVC build would resolve with DbgHelp (SymInitialize, SymFromAddr,
// SymGetLineFromAddr64) from the PDB instead.

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/stack.h"
#include "platform/stack_backtrace.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

HMODULE ModuleAt(std::uintptr_t address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

std::wstring ModulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(path.size());
    const DWORD length = GetModuleFileNameW(module, path.data(), size);
    if (length == 0) return std::wstring();
    if (length < size) {
      path.resize(length);
      return path;
    }
    if (size >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

// ImageBase from the optional header of the image file (the in-memory copy
// may already carry the actual base). 0 when the file is not a PE image.
std::uintptr_t PreferredBase(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  unsigned char head[4096];
  DWORD got = 0;
  const BOOL read = ReadFile(file, head, sizeof head, &got, nullptr);
  CloseHandle(file);
  if (!read) return 0;
  IMAGE_DOS_HEADER dos;
  if (got < sizeof dos) return 0;
  std::memcpy(&dos, head, sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return 0;
  const DWORD nt = static_cast<DWORD>(dos.e_lfanew);
  if (got < sizeof(IMAGE_NT_HEADERS64) || nt > got - sizeof(IMAGE_NT_HEADERS64)) return 0;
  DWORD signature = 0;
  std::memcpy(&signature, head + nt, sizeof signature);
  if (signature != IMAGE_NT_SIGNATURE) return 0;
  const unsigned char* optional = head + nt + sizeof signature + sizeof(IMAGE_FILE_HEADER);
  WORD magic = 0;
  std::memcpy(&magic, optional, sizeof magic);
  if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    IMAGE_OPTIONAL_HEADER32 header;
    std::memcpy(&header, optional, sizeof header);
    return header.ImageBase;
  }
  if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    IMAGE_OPTIONAL_HEADER64 header;
    std::memcpy(&header, optional, sizeof header);
    return static_cast<std::uintptr_t>(header.ImageBase);
  }
  return 0;
}

// The image that holds this code (the executable: the build links statically)
// is the one whose debug information is read.
struct Symbolizer {
  HMODULE module = nullptr;
  std::string path;  // must outlive the state, which opens the file on first use
  std::uintptr_t preferred_base = 0;
  backtrace_state* state = nullptr;
};

const Symbolizer& GetSymbolizer() {
  static const Symbolizer symbolizer = [] {
    Symbolizer s;
    s.module = ModuleAt(reinterpret_cast<std::uintptr_t>(&ResolveFrame));
    if (s.module == nullptr) return s;
    const std::wstring path = ModulePath(s.module);
    // The narrow name for the C runtime's open(), which libbacktrace uses.
    s.path = win32::WideToCodePage(path, CP_ACP);
    s.preferred_base = PreferredBase(path);
    if (s.path.empty() || s.preferred_base == 0) return s;
    s.state = stack_backtrace::CreateState(s.path.c_str());
    return s;
  }();
  return symbolizer;
}

}  // namespace

Frame ResolveFrame(std::uintptr_t address) {
  Frame frame;
  frame.offset = address;
  HMODULE module = ModuleAt(address);
  if (module == nullptr) return frame;
  frame.module = win32::WideToUtf8(ModulePath(module));
  frame.offset = address - reinterpret_cast<std::uintptr_t>(module);
  // Only this image is known to the reader: an address elsewhere (a system
  // DLL) would land on the nearest symbol of the executable.
  const Symbolizer& symbolizer = GetSymbolizer();
  if (module != symbolizer.module || frame.offset == 0) return frame;
  // A return address follows its call: look up the call.
  stack_backtrace::Symbolize(symbolizer.state, symbolizer.preferred_base + frame.offset - 1,
                             frame);
  return frame;
}

}  // namespace platform
