// PLACEHOLDER-UNTIL-TAMPER-WORK-LANDS: replaced by the tamper-protection routine.
#include "src/service/service_windows.h"
namespace service {
void setAgentTamperProtection() {}
}  // namespace service
