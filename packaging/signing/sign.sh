#!/usr/bin/env bash
# Signs a PE file or an MSI package with Authenticode (SHA-256) using
# osslsigncode; called by the build (packaging/signing/signing.cmake).
#
#   sign.sh --in FILE --out FILE --pkcs12 P12 (--pass-file FILE | --pass-env VAR)
#           [--timestamp URL] [--name TEXT]
#
# --in and --out may name the same file: it is signed in place. The password
# of P12 comes from a file (the test certificate's) or from the environment
# variable VAR at build time (the organisation's); it is handed to
# osslsigncode through -readpass on a pipe, so that it is never on a command
# line, in a file, or in the build's output. --timestamp adds an RFC 3161
# time stamp from that server.
set -uo pipefail

in="" out="" p12="" pass_file="" pass_env="" ts="" name=""
while [ $# -gt 0 ]; do
  case $1 in
    --in) in=$2; shift ;;
    --out) out=$2; shift ;;
    --pkcs12) p12=$2; shift ;;
    --pass-file) pass_file=$2; shift ;;
    --pass-env) pass_env=$2; shift ;;
    --timestamp) ts=$2; shift ;;
    --name) name=$2; shift ;;
    *) echo "sign.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
die() { echo "sign.sh: $*" >&2; exit 1; }
[ -n "$in" ] && [ -n "$out" ] && [ -n "$p12" ] || die "--in, --out and --pkcs12 are needed"
[ -f "$in" ] || die "no file $in"
[ -r "$p12" ] || die "cannot read the PKCS#12 file $p12"

if [ -n "$pass_env" ]; then
  [ -n "${!pass_env+x}" ] || die "$pass_env is not set: the password of $p12 comes from it (empty when it has none)"
  password=${!pass_env}
elif [ -n "$pass_file" ]; then
  password=$(cat "$pass_file") || die "cannot read $pass_file"
else
  die "--pass-file or --pass-env is needed"
fi

args=(sign -pkcs12 "$p12" -h sha256)
[ -n "$name" ] && args+=(-n "$name")
[ -n "$ts" ] && args+=(-ts "$ts")
tmp="$out.signing.$$"
rm -f "$tmp"
# printf is a shell builtin: the password goes down the pipe, on no command line.
run=(osslsigncode)
[ -n "$pass_env" ] && run=(env -u "$pass_env" osslsigncode)   # not in its environment either
if ! "${run[@]}" "${args[@]}" -readpass <(printf '%s' "$password") -in "$in" -out "$tmp" >"$tmp.log" 2>&1; then
  cat "$tmp.log" >&2
  rm -f "$tmp" "$tmp.log"
  die "signing $in failed"
fi
rm -f "$tmp.log"
unset password
mv -f "$tmp" "$out"
