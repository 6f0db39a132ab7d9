// String values of the registry under HKEY_LOCAL_MACHINE, read in the 32-bit
// view, and the deletion of a key there. Elsewhere than Windows there is no registry: every value is missing.
#pragma once

#include <string>
#include "base/installable.h"
#include "platform/os_error.h"

namespace platform {

class Registry {
 public:
  virtual ~Registry() = default;
  // The string value `value` of the key HKLM\`subkey` (UTF-8 in, UTF-8
  // out). The key is opened with KEY_QUERY_VALUE | KEY_WOW64_32KEY (0x201)
  // and closed again before the call returns. REG_SZ and REG_EXPAND_SZ come
  // as stored (no variables expanded, cut at the first NUL). A missing key
  // or value is a not-found error; a value of another type an error of kind
  // other (ERROR_UNSUPPORTED_TYPE).
  virtual Result<std::string> ReadStringValue(const std::string& subkey, const std::string& value) = 0;
  // Deletes the key HKLM\`subkey` (32-bit view) with its values; it must
  // have no subkeys. A missing key is a not-found error.
  virtual OsError DeleteKey(const std::string& subkey) = 0;
};

// The system's own registry (on POSIX: one without keys).
Registry& SystemRegistry();
// The process-wide registry: the system's own unless another is installed
// (base/installable.h says what its readers may rely on).
inline constinit base::Installable<Registry> RegistryFacility{SystemRegistry};
inline Registry& GetRegistry() { return RegistryFacility.Get(); }

// GetRegistry().ReadStringValue(subkey, value).
inline Result<std::string> ReadStringValue(const std::string& subkey, const std::string& value) {
  return GetRegistry().ReadStringValue(subkey, value);
}

}  // namespace platform
