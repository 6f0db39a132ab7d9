// PLACEHOLDER-UNTIL-TAMPER-WORK-LANDS: replaced by the administrative verbs.
#include "src/service/service_windows.h"
namespace service {
lib::errors::Error serviceImpl::SetNamedEvent() { return lib::errors::New("not built yet"); }
lib::errors::Error serviceImpl::SetServiceStartupType(bool) { return lib::errors::New("not built yet"); }
}  // namespace service
