#!/bin/sh
# wine-server.sh start|stop WINE WINESERVER
#
# Starts a persistent Wine server for $WINEPREFIX (made on first use), so
# that each later Wine run takes milliseconds, or stops it. WINE is what
# starts wineboot: wine64 or the tests' launcher. Wine's own
# services outlive the command that starts them and would hold its output
# open, so theirs goes nowhere.
set -eu
action=$1 wine=$2 wineserver=$3
case $action in
start)
  mkdir -p "$WINEPREFIX"
  { "$wineserver" -p && "$wine" wineboot --init; } </dev/null >/dev/null 2>&1 ;;
stop)
  # Waits until it is gone: a server still exiting makes the next start
  # fail at once.
  "$wineserver" -k || true
  "$wineserver" -w || true ;;
*)
  echo "usage: $0 start|stop WINE WINESERVER" >&2
  exit 2 ;;
esac
