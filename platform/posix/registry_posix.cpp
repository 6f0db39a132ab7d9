// There is no registry outside Windows: every key is missing.
#include <cerrno>

#include "platform/registry.h"

namespace platform {
namespace {

class NoRegistry final : public Registry {
 public:
  Result<std::string> ReadStringValue(const std::string& /*subkey*/, const std::string& /*value*/) override {
    return OsError{OsError::Kind::kNotFound, ENOENT, "there is no registry on this system"};
  }
  OsError DeleteKey(const std::string& /*subkey*/) override {
    return OsError{OsError::Kind::kNotFound, ENOENT, "there is no registry on this system"};
  }
};

}  // namespace

Registry& SystemRegistry() {
  static NoRegistry registry;
  return registry;
}

}  // namespace platform
