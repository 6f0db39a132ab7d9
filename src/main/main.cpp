// KestrelhausManager.exe: the process entry.
#include "platform/host.h"
#include "src/main/entry.h"

int main() {
  // Arguments come from the system in UTF-8 (on Windows from the wide
  // command line), never from the narrow argv.
  return entry::Main(platform::ProcessArguments());
}
