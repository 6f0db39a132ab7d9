#!/usr/bin/env bash
# Builds the (unsigned) MSI package from KestrelhausManager.wxs: wixl, then
# msibuild for what wixl cannot express. The build runs it
# (packaging/msi/CMakeLists.txt), and so does tests/e2e/msi_e2e.sh for a
# package of a higher version.
#
#   build-msi.sh VERSION EXE OUT
#
# VERSION x.y.z; EXE the KestrelhausManager.exe to pack; OUT the package.
# After wixl:
#   - the File table carries the exe's version, VERSION.0 (the one of its
#     version information); wixl leaves it empty, as for an unversioned file;
#   - EventSourceAgent is permanent (attribute 16; wixl has no Permanent):
#     an uninstall or upgrade never removes the agent core's source;
#   - component conditions (wixl has no Component/Condition):
#       EventSourceAgent        NOT AGENTEVENTSOURCE
#       ManagerStart            PRIORSTARTTYPE <> "#4"
#       InstallHandoffDisabled  PRIORSTARTTYPE = "#4"
#   - the install step (InstallStep) between InstallServices (5800) and
#     StartServices (5900): wixl places a Custom action after InstallFinalize
#     whatever its After= says, where a deferred action cannot run.
set -euo pipefail

version=$1 exe=$2 out=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# wixl looks the exe up relative to its working folder.
cp "$exe" "$work/KestrelhausManager.exe"
(cd "$work" && wixl -a x86 -D "Version=$version" -D ExeSource=KestrelhausManager.exe \
  -o package.msi "$here/KestrelhausManager.wxs")
msibuild "$work/package.msi" \
  -q "UPDATE \`File\` SET \`Version\` = '$version.0' WHERE \`File\` = 'KestrelhausManagerExe'" \
  -q "UPDATE \`Component\` SET \`Condition\` = 'NOT AGENTEVENTSOURCE', \`Attributes\` = 20 WHERE \`Component\` = 'EventSourceAgent'" \
  -q "UPDATE \`Component\` SET \`Condition\` = 'PRIORSTARTTYPE <> \"#4\"' WHERE \`Component\` = 'ManagerStart'" \
  -q "UPDATE \`Component\` SET \`Condition\` = 'PRIORSTARTTYPE = \"#4\"' WHERE \`Component\` = 'InstallHandoffDisabled'" \
  -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 5850 WHERE \`Action\` = 'InstallStep'"
mv -f "$work/package.msi" "$out"
