#!/usr/bin/env bash
# The real application in a virtual display: it starts in a temporary home,
# installs its agents, shows the page in its window "main" without a content
# policy violation (a snapshot of the page is kept), and a second launch with a
# link is handed to the running instance. The account service is named through
# its environment overrides: the page may show that it cannot reach it.
# Usage: window_smoke_test.sh BUNDLE [ARTIFACT_DIR]
set -euo pipefail
bundle=$(realpath "$1")
artifacts=${2:-}
for tool in xvfb-run dbus-run-session xwininfo; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done

# The virtual display has no graphics card: the page paints on the CPU, as the
# software GL driver crashed the page process on its painting threads.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
source "$(dirname "$0")/bundle_run.sh"
source "$(dirname "$0")/../../tools/testing/private_session_bus.sh"
work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  unload_bundle_agents "$work"
  rm -rf "$work"
}
trap cleanup EXIT

stage_bundle "$bundle" "$work"
macos="$work/Corvanthel.app/Contents/MacOS"

cat > "$work/inside.sh" <<'INNER'
set -u
app="$MACOS/corvanthel-desktop-corvanthel"
"$app" >"$WORK/app.log" 2>&1 &
pid=$!
echo "$pid" > "$WORK/app.pid"
for _ in $(seq 1 120); do
  grep -q "Corvanthel page shown in window main" "$WORK/app.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.5
done
xwininfo -root -tree > "$WORK/windows.txt" 2>&1
"$app" "corvanthel://recovery" >"$WORK/second.log" 2>&1
echo "$?" > "$WORK/second.status"
sleep 1
kill -0 "$pid" 2>/dev/null && echo running > "$WORK/first.state"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
INNER

in_bundle_environment "$work" window-smoke-test env CORVANTHEL_PAGE_SNAPSHOT="$work/page.png" \
  MACOS="$macos" WORK="$work" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session --config-file="$(private_session_bus "$work/run")" -- bash "$work/inside.sh"

failed=0
check() { if ! eval "$2"; then echo "FAILED: $1" >&2; failed=1; fi; }
check "the page is shown in window main" 'grep -q "Corvanthel page shown in window main: corvanthel-app://localhost/" "$work/app.log"'
check "no content policy violation" '! grep -q "content policy violation" "$work/app.log"'
check "the window is titled Corvanthel" 'grep -q "\"Corvanthel\"" "$work/windows.txt"'
check "a snapshot of the page was taken" '[ -s "$work/page.png" ]'
check "the broker agent is installed" '[ -s "$work/home/Library/LaunchAgents/com.tessiverde.desktop.corvanthel.lantrove-broker.plist" ]'
check "the custody record is written" '[ -s "$work/home/Library/Application Support/Corvanthel/Broker/protected-custody.json" ]'
check "the second launch is handed over" '[ "$(cat "$work/second.status" 2>/dev/null)" = 0 ]'
check "the first instance keeps running" '[ -f "$work/first.state" ]'
if [ -n "$artifacts" ]; then
  mkdir -p "$artifacts"
  cp "$work/app.log" "$work/second.log" "$artifacts/" 2>/dev/null || true
  cp "$work/page.png" "$artifacts/window-main.png" 2>/dev/null || true
fi
if [ "$failed" != 0 ]; then
  echo "--- application output" >&2
  cat "$work/app.log" >&2
  echo "--- second launch" >&2
  cat "$work/second.log" >&2 || true
  exit 1
fi
echo "window smoke test passed"
