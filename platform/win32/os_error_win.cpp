/*
 * Turns a Win32 error code into an OsError: LastError reads the calling thread's code, Win32Error
 * picks the kind, and SystemMessage supplies the text, in US English or else in a language the
 * system chooses.
 */
#include "platform/win32/os_error_win.h"

#include "platform/win32/wide.h"

namespace platform::win32 {
namespace {

bool FormatSystemMessage(DWORD code, DWORD language, std::wstring& out) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own block in `buffer`, hence the
  // cast and the LocalFree after copying. IGNORE_INSERTS leaves marks like %1 in place, as no
  // arguments are passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return false;
  out.assign(buffer, length);
  LocalFree(buffer);
  return true;
}

}  // namespace

std::string SystemMessage(DWORD code) {
  std::wstring text;
  if (!FormatSystemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text) &&
      !FormatSystemMessage(code, 0, text)) {
    return "winapi error #" + std::to_string(code);
  }
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'\t')) {
    text.pop_back();
  }
  return WideToUtf8(text);
}

OsError Win32Error(DWORD code) {
  OsError error;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      error.kind = OsError::Kind::kNotFound;
      break;
    case ERROR_ACCESS_DENIED:
      error.kind = OsError::Kind::kPermissionDenied;
      break;
    default:
      error.kind = OsError::Kind::kOther;
      break;
  }
  // A code above INT_MAX turns negative here: 0x80070005 is stored as -2147024891.
  error.code = static_cast<int>(code);
  error.message = SystemMessage(code);
  return error;
}

OsError LastError() { return Win32Error(GetLastError()); }

}  // namespace platform::win32
