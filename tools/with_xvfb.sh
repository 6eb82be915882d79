#!/usr/bin/env bash
# Runs COMMAND with DISPLAY set to a new Xvfb server (1024 x 768, 24 bits) that picks a free display number
# itself, so that sessions started side by side (as parallel tests start them) never share or race for one;
# the server is stopped afterwards. The command's status is the script's.
# Usage: with_xvfb.sh COMMAND [ARG...]
set -uo pipefail
number=$(mktemp)
trap 'rm -f "$number"' EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" 2>/dev/null &
server=$!
for _ in $(seq 300); do
  [ -s "$number" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$number" ]; then
  echo "Xvfb did not start" >&2
  kill "$server" 2>/dev/null
  exit 1
fi
DISPLAY=:$(head -n1 "$number") "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status
