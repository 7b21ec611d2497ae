#!/usr/bin/env bash
# Time from starting the process to the page's first contentful paint: the real
# application from its bundle (in a temporary home, with its set-up and agents),
# beside a bare WebKitGTK window loading a static page, in one virtual display.
# Prints each one's median over the runs and their ratio.
# Usage: first_paint.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "$1")
runs=${2:-5}
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
bundle="$build/Corvanthel.app"
baseline="$build/app/corvanthel-bare-webview"
[ -x "$bundle/Contents/MacOS/corvanthel-desktop-corvanthel" ] && [ -x "$baseline" ] ||
  { echo "build the application and corvanthel-bare-webview in $build first" >&2; exit 1; }

source "$(dirname "$0")/../tests/bundle_run.sh"
source "$(dirname "$0")/../../tools/testing/private_session_bus.sh"
work=$(mktemp -d)
cleanup() {
  unload_bundle_agents "$work"
  rm -rf "$work"
}
trap cleanup EXIT
stage_bundle "$bundle" "$work"
macos="$work/Corvanthel.app/Contents/MacOS"

cat >"$work/inside.sh" <<'INNER'
set -u
# Starts the program, waits for its first-paint line, ends it; prints the
# milliseconds from start to paint, or "failed".
measure() {
  local log="$WORK/measure.log" start pid painted=""
  : >"$log"
  start=$(date +%s%N)
  "$@" >/dev/null 2>"$log" &
  pid=$!
  for _ in $(seq 1 600); do
    painted=$(sed -n 's/^Corvanthel first paint at \([0-9.]*\)$/\1/p' "$log" | head -1)
    [ -n "$painted" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ -z "$painted" ]; then
    echo failed
    tail -5 "$log" >&2
  else
    awk -v painted="$painted" -v start="$start" 'BEGIN { printf "%.1f\n", painted - start / 1e6 }'
  fi
}
app="$MACOS/corvanthel-desktop-corvanthel"
# One unmeasured start each: the application's first start installs its agents.
measure "$app" >/dev/null
measure "$BASELINE" >/dev/null
for _ in $(seq 1 "$RUNS"); do
  echo "app $(measure "$app")"
  echo "bare $(measure "$BASELINE")"
done
INNER

in_bundle_environment "$work" first-paint-bench env CORVANTHEL_FIRST_PAINT_REPORT=1 \
  MACOS="$macos" WORK="$work" BASELINE="$baseline" RUNS="$runs" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session --config-file="$(private_session_bus "$work/run")" -- bash "$work/inside.sh" \
  >"$work/times.txt"

awk '
  function median(list, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
      t = list[j]; list[j] = list[j - 1]; list[j - 1] = t
    }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  $2 == "failed" { failed[$1]++; next }
  $1 == "app" { app[++a] = $2 }
  $1 == "bare" { bare[++b] = $2 }
  END {
    if (a == 0 || b == 0 || failed["app"] || failed["bare"]) {
      print "first paint: a start did not paint (app failures " failed["app"] + 0 ", bare failures " failed["bare"] + 0 ")"
      exit 1
    }
    m = median(app, a); n = median(bare, b)
    printf "first paint, start to first contentful paint, median of %d runs under xvfb\n", a
    printf "  application (real bundle, set-up included)  %8.1f ms\n", m
    printf "  baseline (bare WebKitGTK window, static page) %6.1f ms\n", n
    printf "  ratio application / baseline                %8.2f\n", m / n
  }' "$work/times.txt"
