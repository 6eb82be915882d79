#!/usr/bin/env bash
# Drives pictureholders on the X display of the caller (run it under tools/with_xvfb.sh): starts the program with the
# open dialog's answers taken from a file, then performs the steps given, in order:
#   1..6   click that button (Button1 "Open TImage" ... Button6 "Clear")
#   shot   save the window's client area as OUTDIR/shot-<n>.ppm, counting from 1
#   wheel@X,Y       turn the mouse wheel one notch towards the user at client point X,Y
#   shiftwheel@X,Y  the same with Shift held
#   ctrlwheel@X,Y   a notch away from the user with Ctrl held (zooms a viewer in)
#   key:KEYS        press KEYS as xdotool names them (key:plus, key:ctrl+o) with the mouse where it is
#   rdrag@X,Y,DX,DY drag with the right button from client point X,Y by DX,DY
#   dblclick@X,Y    double-click the left button at client point X,Y
#   sleep:SECONDS   wait
#   message    wait for a message box, save it as OUTDIR/shot-<n>.ppm and acknowledge it with Return
#   killclient the X server drops the program's connection (as when the server dies); the session ends once
#              the program has, whatever its status
# The last step is normally 5 (Exit); the script then waits for the program to end and returns its status.
# Waits are generous (30 s for the window to appear or the program to end, 10 s for a message box): a sanitizer
# build on a busy machine starts and ends slowly.
# Usage: xvfb_session.sh PROGRAM ANSWERS_FILE OUTDIR STEP...
set -euo pipefail
program=$1 answers=$2 out=$3
shift 3
mkdir -p "$out"

PICTUREHOLDERS_DIALOG_ANSWERS=$answers "$program" &
pid=$!
win=
for _ in $(seq 300); do
  win=$(xdotool search --onlyvisible --name '^TImage- TImageView' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  sleep 0.1
done
if [ -z "$win" ]; then
  echo "the window did not appear" >&2
  kill "$pid" 2>/dev/null || true
  exit 1
fi
sleep 0.5

# Centres of the buttons in the client area.
declare -A x=([1]=41 [2]=146 [3]=291 [4]=448 [5]=673 [6]=564)
shots=0
for step in "$@"; do
  if [ "$step" = shot ]; then
    shots=$((shots + 1))
    import -window "$win" -depth 8 "$out/shot-$shots.ppm"
  elif [ "$step" = message ]; then
    box=
    for _ in $(seq 100); do
      box=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | grep -vx "$win" | head -n1 || true)
      [ -n "$box" ] && break
      sleep 0.1
    done
    [ -n "$box" ] || { echo "no message box appeared" >&2; kill "$pid"; exit 1; }
    sleep 0.3
    shots=$((shots + 1))
    import -window "$box" -depth 8 "$out/shot-$shots.ppm"
    xdotool windowactivate --sync "$box" 2>/dev/null || true
    xdotool key Return
    sleep 0.5
  elif [ "$step" = killclient ]; then
    xdotool windowkill "$win"
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "the program did not end" >&2
      kill "$pid"
      exit 1
    fi
    wait "$pid" || true
    exit 0
  elif [[ $step == rdrag@* ]]; then
    IFS=, read -r dx0 dy0 ddx ddy <<<"${step#rdrag@}"
    xdotool mousemove --window "$win" "$dx0" "$dy0" mousedown 3
    # In a few moves, as a hand drags.
    for i in 1 2 3 4; do
      xdotool mousemove --window "$win" $((dx0 + ddx * i / 4)) $((dy0 + ddy * i / 4))
      sleep 0.05
    done
    xdotool mouseup 3
    sleep 0.5
  elif [[ $step == dblclick@* ]]; then
    xy=${step#dblclick@}
    xdotool mousemove --window "$win" "${xy%,*}" "${xy#*,}" click --repeat 2 --delay 80 1
    sleep 0.5
  elif [[ $step == sleep:* ]]; then
    sleep "${step#sleep:}"
  elif [[ $step == key:* ]]; then
    xdotool key --window "$win" "${step#key:}"
    sleep 0.5
  elif [[ $step == *wheel@* ]]; then
    xy=${step#*@}
    xdotool mousemove --window "$win" "${xy%,*}" "${xy#*,}"
    if [[ $step == shift* ]]; then
      xdotool keydown shift click 5 keyup shift
    elif [[ $step == ctrl* ]]; then
      xdotool keydown ctrl click 4 keyup ctrl
    else
      xdotool click 5
    fi
    sleep 0.5
  else
    xdotool mousemove --window "$win" "${x[$step]}" 16 click 1
    sleep 0.5
  fi
done

for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the program did not end" >&2
  kill "$pid"
  exit 1
fi
wait "$pid"
