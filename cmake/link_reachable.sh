#!/usr/bin/env bash
# link_reachable.sh <link command...>: the link command run so that the image
# holds only what its entry can reach (the launcher of the manager's link,
# src/main/CMakeLists.txt).
#
# Why: GNU ld's default script for PE keeps every .eh_frame whole
# (KEEP(*(.eh_frame*))), and an object's .eh_frame names each of its
# functions, so --gc-sections keeps every function of every object linked,
# called or not. ELF's ld reads .eh_frame and does not count it; PE's does
# not. So the command is run twice:
#
# 1. with the default script, .eh_frame not kept and the C++ personality
#    routine (named only by .eh_frame) kept by hand: what --gc-sections then
#    drops is what nothing but unwind information refers to. Its map,
#    <exe>.reach.map, lists it.
# 2. as given, with <exe>.discard.ld discarding those code and data
#    sections of those objects. .eh_frame stays whole, and so do the words
#    through which each object's unwind information names the personality
#    routine (GCC's .data$LDFCM*). An entry for a discarded function is left
#    pointing into .eh_frame itself, where no code runs, so no unwind ever
#    finds it.
#
# The second link must hold exactly what the first holds, apart from unwind
# information and those personality words: the input sections of the two
# maps are compared, and the link fails if they differ otherwise.
set -euo pipefail

out="" prev=""
for arg in "$@"; do
  if [ "$prev" = -o ]; then out=$arg; fi
  prev=$arg
done
[ -n "$out" ] || { echo "link_reachable: no -o in the link command" >&2; exit 1; }

reach_ld=$out.reach.ld reach_map=$out.reach.map discard_ld=$out.discard.ld map=$out.map

ld=$("$1" -print-prog-name=ld)
"$ld" --verbose | sed -n '/^=====/,/^=====/p' | sed '1d;$d' >"$reach_ld.default"
if ! grep -qF 'KEEP(*(.eh_frame*))' "$reach_ld.default"; then
  echo "link_reachable: $ld's default script does not keep .eh_frame as expected" >&2
  exit 1
fi
sed 's/KEEP(\*(\.eh_frame\*))/*(.eh_frame*)/' "$reach_ld.default" >"$reach_ld"
rm -f "$reach_ld.default"

# Its image is of no use (its unwind information is gone): it goes to a file
# of its own, so that a failed second link leaves no such image as the exe.
"$@" -Wl,-T,"$reach_ld" -Wl,--undefined=___gxx_personality_v0 -Wl,-Map,"$reach_map" -o "$out.reach"
rm -f "$out.reach"

# The map's "Discarded input sections": " name 0xaddr 0xsize file", or the
# name alone on a line when it is long. Files are "archive(member)" or an
# object's path; ld's patterns for them are "*archive:member" and "*object".
awk '
  /^Discarded input sections/ { on = 1; next }
  /^Memory Configuration/ { on = 0 }
  !on || NF == 0 { next }
  NF == 1 && /^ [^ ]/ { name = $1; next }
  {
    if (name != "" && $1 ~ /^0x/) { size = $2; file = $3 }
    else if ($2 ~ /^0x/) { name = $1; size = $3; file = $4 }
    else { name = ""; next }
    section = name; name = ""
    if (size ~ /^0x0+$/) next
    if (section !~ /^\.(text|rdata|data|bss)/ || section !~ /^[A-Za-z0-9_.$]+$/) next
    if (section ~ /^\.data\$LDFCM/) next
    if (match(file, /\(.*\)$/)) {
      member = substr(file, RSTART + 1, RLENGTH - 2)
      archive = substr(file, 1, RSTART - 1); sub(/.*\//, "", archive)
      pattern = "*" archive ":" member
    } else {
      pattern = file; sub(/.*\//, "", pattern); pattern = "*" pattern
    }
    if (pattern !~ /^[A-Za-z0-9_.:*+-]+$/) next
    print "    " pattern "(" section ")"
  }
' "$reach_map" >"$discard_ld.list"
{
  echo "/* What nothing but unwind information refers to (cmake/link_reachable.sh). */"
  echo "SECTIONS"
  echo "{"
  echo "  /DISCARD/ :"
  echo "  {"
  cat "$discard_ld.list"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$discard_ld"
rm -f "$discard_ld.list"

"$@" -Wl,-T,"$discard_ld" -Wl,-Map,"$map"

# The input sections a map places: "file section" for each, with a nonzero
# size and address, debug information left out.
placed() {
  awk '
    /^Linker script and memory map/ { on = 1; next }
    !on || NF == 0 { next }
    NF == 1 && /^ [^ ]/ { name = $1; next }
    {
      if (name != "" && $1 ~ /^0x/) { addr = $1; size = $2; file = $3 }
      else if (/^ [^ ]/ && $2 ~ /^0x/ && $3 ~ /^0x/) { name = $1; addr = $2; size = $3; file = $4 }
      else { name = ""; next }
      if (name !~ /^\.debug/ && name != "*fill*" && addr !~ /^0x0+$/ && size !~ /^0x0+$/) print file, name
      name = ""
    }
  ' "$1" | grep -v -e ' \.eh_frame' -e ' \.data\$LDFCM' | sort
}
if ! diff <(placed "$reach_map") <(placed "$map") >"$out.reach.diff"; then
  echo "link_reachable: the two links of $out differ in more than unwind information:" >&2
  head -20 "$out.reach.diff" >&2
  exit 1
fi
rm -f "$out.reach.diff"
