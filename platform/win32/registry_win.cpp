// The registry on Windows: RegOpenKeyExW in the 32-bit view, RegQueryValueExW
// until the buffer is large enough, RegCloseKey on every way out;
// RegDeleteKeyExW in the same view.
#include "platform/win32/os_error_win.h"  // first: it undoes <windows.h>'s ReplaceFile

#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/win32/wide.h"

namespace platform {
namespace {

constexpr REGSAM kAccess = KEY_QUERY_VALUE | KEY_WOW64_32KEY;
static_assert(kAccess == 0x201);

// Closes the key on every way out.
class KeyCloser {
 public:
  explicit KeyCloser(HKEY key) : key_(key) {}
  ~KeyCloser() { RegCloseKey(key_); }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  HKEY key_;
};

class WindowsRegistry final : public Registry {
 public:
  Result<std::string> ReadStringValue(const std::string& subkey, const std::string& value) override {
    const std::wstring wide_subkey = win32::Utf8ToWide(subkey);
    const std::wstring wide_value = win32::Utf8ToWide(value);
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide_subkey.c_str(), 0, kAccess, &key);
    if (status != ERROR_SUCCESS) return win32::Win32Error(static_cast<DWORD>(status));
    const KeyCloser closer(key);

    // The value may grow between the size query and the read: ask again.
    std::vector<BYTE> data(256);
    DWORD type = 0;
    while (true) {
      DWORD size = static_cast<DWORD>(data.size());
      status = RegQueryValueExW(key, wide_value.c_str(), nullptr, &type, data.data(), &size);
      if (status == ERROR_MORE_DATA) {
        data.resize(static_cast<std::size_t>(size) + sizeof(wchar_t));
        continue;
      }
      if (status != ERROR_SUCCESS) return win32::Win32Error(static_cast<DWORD>(status));
      data.resize(size);
      break;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return win32::Win32Error(ERROR_UNSUPPORTED_TYPE);

    // Stored with or without its terminating NUL: the text ends at the first one.
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    const std::size_t nul = text.find(L'\0');
    if (nul != std::wstring::npos) text.resize(nul);
    return win32::WideToUtf8(text);
  }

  OsError DeleteKey(const std::string& subkey) override {
    const std::wstring wide_subkey = win32::Utf8ToWide(subkey);
    const LSTATUS status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide_subkey.c_str(), KEY_WOW64_32KEY, 0);
    if (status != ERROR_SUCCESS) return win32::Win32Error(static_cast<DWORD>(status));
    return OsError{};
  }
};

}  // namespace

Registry& SystemRegistry() {
  static WindowsRegistry registry;
  return registry;
}

}  // namespace platform
