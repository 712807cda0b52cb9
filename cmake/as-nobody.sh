#!/usr/bin/env bash
# as-nobody.sh PROGRAM [ARGUMENT...]
#
# Runs PROGRAM as the unprivileged user 65534. The build tree may lie where
# that user cannot reach (below /root, say), so PROGRAM, and the tool named
# by an argument --tool=PATH, run from copies in a fresh directory of their
# own.
set -euo pipefail
copies=$(mktemp -d "${TMPDIR:-/tmp}/instreg-as-nobody-XXXXXX")
trap 'rm -rf "$copies"' EXIT
chmod 755 "$copies"

cp "$1" "$copies/"
program="$copies/$(basename "$1")"
shift
arguments=()
for argument in "$@"; do
  if [[ $argument == --tool=* ]]; then
    tool=${argument#--tool=}
    cp "$tool" "$copies/"
    argument="--tool=$copies/$(basename "$tool")"
  fi
  arguments+=("$argument")
done
setpriv --reuid=65534 --regid=65534 --clear-groups "$program" "${arguments[@]}"
