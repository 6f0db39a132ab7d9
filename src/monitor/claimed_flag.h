// Holds the adapter's in-progress flag that the caller claimed, and clears it
// on every way out of the scope.
#pragma once

#include "src/service/manager/manager_windows.h"

namespace monitor {

class ClaimedFlag {
 public:
  explicit ClaimedFlag(manager::Manager& m) : m_(m) {}
  ~ClaimedFlag() { m_.SetInProgressStatus(false); }
  ClaimedFlag(const ClaimedFlag&) = delete;
  ClaimedFlag& operator=(const ClaimedFlag&) = delete;

 private:
  manager::Manager& m_;
};

}  // namespace monitor
