#!/usr/bin/env bash
# Time from starting the process to the page's first contentful paint: the real
# application from its bundle (in a temporary home, with its set-up and agents),
# beside a bare WebKitGTK window loading a static page, in one virtual display.
# The application is started as the product starts it, with LD_BIND_NOW=1: once
# as scripts/run does and once through the desktop entry's Exec line. Apart from
# those, it is also started without the variable, as a starter of someone
# else's might: it then runs itself again before anything else. The bare
# window is also started bound, to show what binding at start alone costs.
# Prints each one's median over the runs and its ratio to the bare window's.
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
# The desktop entry's command, without the link a menu start has none of.
entry=$(sed -n 's/^Exec=//p' "$(dirname "$0")/../corvanthel-desktop-corvanthel.desktop" | sed 's/ %u$//')
[ -n "$entry" ] || { echo "the desktop entry has no Exec line" >&2; exit 1; }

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
# The launcher finds the executable on PATH and splits the line into words.
read -r -a entry <<<"$ENTRY"
# One unmeasured start each: the application's first start installs its agents.
measure env LD_BIND_NOW=1 "$app" >/dev/null
measure "$BASELINE" >/dev/null
for _ in $(seq 1 "$RUNS"); do
  echo "run $(measure env LD_BIND_NOW=1 "$app")"
  echo "entry $(PATH="$MACOS:$PATH" measure "${entry[@]}")"
  echo "unbound $(measure env -u LD_BIND_NOW "$app")"
  echo "bare $(measure env -u LD_BIND_NOW "$BASELINE")"
  echo "barebound $(measure env LD_BIND_NOW=1 "$BASELINE")"
done
INNER

in_bundle_environment "$work" first-paint-bench env CORVANTHEL_FIRST_PAINT_REPORT=1 \
  MACOS="$macos" WORK="$work" BASELINE="$baseline" RUNS="$runs" ENTRY="$entry" \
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
  { times[$1, ++count[$1]] = $2 }
  function row(kind, label,   list, i) {
    for (i = 1; i <= count[kind]; i++) list[i] = times[kind, i]
    m = median(list, count[kind])
    printf "  %-60s %8.1f ms  %5.2fx the bare window\n", label, m, m / bare
  }
  END {
    split("run entry unbound bare barebound", kinds, " ")
    for (k = 1; k <= 5; k++) if (count[kinds[k]] == 0 || failed[kinds[k]]) {
      printf "first paint: a start did not paint (failures: run %d, entry %d, unbound %d, bare %d, bare bound %d)\n",
        failed["run"], failed["entry"], failed["unbound"], failed["bare"], failed["barebound"]
      exit 1
    }
    for (i = 1; i <= count["bare"]; i++) b[i] = times["bare", i]
    bare = median(b, count["bare"])
    printf "first paint, start to first contentful paint, median of %d runs under xvfb\n", count["bare"]
    printf "  %-60s %8.1f ms\n", "baseline (bare WebKitGTK window, static page)", bare
    print "  the application (real bundle, set-up included), started with LD_BIND_NOW=1:"
    row("run", "as scripts/run starts it")
    row("entry", "through the desktop entry: " ENTRY)
    print "  apart: started without LD_BIND_NOW, it runs itself again first:"
    row("unbound", "by a starter that does not set it")
    print "  what binding at start costs a window that needs no second run:"
    row("barebound", "the bare window started with LD_BIND_NOW=1")
  }' ENTRY="$entry" "$work/times.txt"
