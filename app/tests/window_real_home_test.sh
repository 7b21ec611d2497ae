#!/usr/bin/env bash
# A window run writes nothing into the home the password file names: the
# application that scripts/run-local starts in a virtual display and session
# bus, until its page is shown and painted, is traced with every process it
# starts (its page process, its agents, the bus's services), and no file or
# folder under that home is created, opened for writing, renamed or removed.
# Libraries that find their per-user folders through the password file rather
# than HOME (the graphics driver's shader cache) would write there. The
# checkout itself is left out, should it lie in that home.
# Usage: window_real_home_test.sh SOURCE_DIR APPLICATION
set -euo pipefail
root=$(realpath "$1")
application=$(realpath "$2")
export CORVANTHEL_BUILD_DIR=$(realpath "$(dirname "$application")/../../..")
for tool in xvfb-run dbus-run-session strace; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
# A machine that forbids tracing (a container without ptrace) is the one case that skips.
if ! strace -f -qq -o /dev/null true >/dev/null 2>&1; then
  echo "SKIPPED: strace cannot trace processes here"
  exit 77
fi
real_home=$(getent passwd "$(id -u)" | cut -d: -f6)
[ -n "$real_home" ] && [ -d "$real_home" ] || { echo "no home in the password file for $(id -u)" >&2; exit 1; }
real_home=$(realpath "$real_home")

source "$root/tools/testing/private_session_bus.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
private_session_folders "$work"
# The harness's own HOME too, so whatever writes there is not counted.
mkdir -p "$work/home"
export HOME="$work/home"
# The virtual display has no graphics card: the page paints on the CPU.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1

cat >"$work/inside.sh" <<'INNER'
set -u
cd "$ROOT"
# As from a session that names no per-user folders: the bus and its services
# keep the test's, the run must choose its own.
env -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME \
  setsid bash scripts/run-local "$APPLICATION" >"$WORK/run.log" 2>&1 &
run=$!
for _ in $(seq 1 240); do
  grep -q "Corvanthel page shown in window main" "$WORK/run.log" && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.5
done
# Time for the page to paint, which is when a graphics driver caches its shaders.
sleep 5
# The process the instance file names is the application itself (a second
# launch checks its executable), and it ends with the run.
app_pid=$(sed -n 's/^pid=//p' "$CORVANTHEL_BUILD_DIR/run-home/instance")
readlink "/proc/$app_pid/exe" >"$WORK/instance-exe"
kill -TERM "$run" 2>/dev/null
wait "$run"
kill -0 "$app_pid" 2>/dev/null && echo "$app_pid" >"$WORK/outlived"
exit 0
INNER

trace="$work/trace"
# The page's snapshot, once painted, is what says so in the run's output.
ROOT="$root" APPLICATION="$application" WORK="$work" CORVANTHEL_PAGE_SNAPSHOT="$work/page.png" \
  strace -f -qq --seccomp-bpf -o "$trace" \
  -e trace=open,openat,openat2,creat,mkdir,mkdirat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,truncate \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session --config-file="$(private_session_bus "$work")" -- bash "$work/inside.sh"

fail() {
  echo "FAILED: $*" >&2
  echo "--- the run" >&2
  cat "$work/run.log" >&2
  exit 1
}
grep -q "Corvanthel page shown in window main" "$work/run.log" || fail "the page was not shown"
grep -q 'openat(' "$trace" || fail "the trace holds no file opens"
[ "$(cat "$work/instance-exe")" = "$(realpath "$CORVANTHEL_BUILD_DIR/run-home/Corvanthel.app/Contents/MacOS/corvanthel-desktop-corvanthel")" ] ||
  fail "the instance file names $(cat "$work/instance-exe"), not the run's application"
[ ! -e "$work/outlived" ] || fail "the application outlived the run"

# A path under the real home, outside the checkout, written: any of the calls
# that change a folder, or an open for writing or creating.
writes=$(grep -F "\"$real_home/" "$trace" | grep -vF -e "\"$root/" -e "\"$CORVANTHEL_BUILD_DIR/" |
  grep -E '(open|openat|openat2)\(.*(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC)|(creat|mkdir|mkdirat|rename|renameat|renameat2|link|linkat|symlink|symlinkat|unlink|unlinkat|truncate)\(' ||
  true)
if [ -n "$writes" ]; then
  fail "the run wrote under $real_home:
$(head -20 <<<"$writes")"
fi
echo "the window run wrote nothing under $real_home ($(grep -c . "$trace") calls traced)"
