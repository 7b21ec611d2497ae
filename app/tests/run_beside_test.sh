#!/usr/bin/env bash
# CORVANTHEL_RUN_BESIDE=1 starts a second computer beside a live run where /tmp
# is a file system of its own: its home lies there (the build tree's path is
# too long for the account service's socket below it), and its copy of the
# live run's bundle cannot be hard-linked from the build tree. A copy of bash
# stands in for the application on both computers. Where /tmp shares the build
# tree's file system, the test makes it a tmpfs in a private mount namespace,
# and skips where it cannot.
# Usage: run_beside_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
if [ "$(stat -c %d /tmp)" = "$(stat -c %d "$build_dir")" ]; then
  if [ -z "${RUN_BESIDE_TEST_PRIVATE:-}" ] && unshare -m true 2>/dev/null; then
    RUN_BESIDE_TEST_PRIVATE=1 exec unshare -m sh -c \
      'mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /tmp && exec bash "$0" "$@"' \
      "$0" "$@"
  fi
  echo "SKIPPED: /tmp shares the build tree's file system and no private mount namespace can be made"
  exit 77
fi

# Under the build tree, so the bundle can be hard-linked as run-local does.
work=$(mktemp -d "$build_dir/run-beside.XXXXXX")
live=""
cleanup() {
  : >"$work/release"
  [ -z "$live" ] || wait "$live" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

checkout="$work/checkout"
source "$source_dir/app/tests/stand_in_checkout.sh"
lay_stand_in_checkout "$source_dir" "$build_dir" "$checkout"

bash_program=$(realpath "$(command -v bash)")
# The live run's application says it started and runs until released; the
# second computer's says where it runs from and ends.
cat >"$work/live.sh" <<'PROGRAM'
: >"$1"
while [ ! -e "$2" ]; do sleep 0.1; done
PROGRAM
cat >"$work/beside.sh" <<'PROGRAM'
echo "beside: exe=$(readlink "/proc/$$/exe")"
PROGRAM

(cd "$checkout" && exec env -u DISPLAY -u WAYLAND_DISPLAY bash scripts/run-local "$bash_program" \
  "$work/live.sh" "$work/live-started" "$work/release") >"$work/live.log" 2>&1 &
live=$!
until [ -e "$work/live-started" ] && [ -f "$checkout/build/run-home/instance" ]; do
  kill -0 "$live" 2>/dev/null || fail "the live run ended: $(cat "$work/live.log")"
  sleep 0.2
done
live_app=$(sed -n 's/^app=//p' "$checkout/build/run-home/instance")

status=0
out=$(cd "$checkout" && env -u DISPLAY -u WAYLAND_DISPLAY CORVANTHEL_RUN_BESIDE=1 \
  bash scripts/run-local "$bash_program" "$work/beside.sh" 2>&1) || status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "the second computer did not run beside the live run (status $status)"
home=$(sed -n 's/^scripts\/run: beside the live run .* with the separate home //p' <<<"$out")
[[ "$home" == /tmp/* ]] || fail "the second computer's home is not under /tmp: $home"
exe=$(sed -n 's/^beside: exe=//p' <<<"$out")
[[ "$exe" == "$home/Corvanthel.app/Contents/MacOS/"* ]] ||
  fail "the second computer ran $exe, not from the copy of the bundle in its home $home"
[ "$exe" != "$live_app" ] || fail "the second computer ran the live run's own executable"
kept=$(sed -n "s/^scripts\/run: this run's home (its account, backups and logs) stays in //p" <<<"$out")
[[ "$kept" == "$checkout/build/run-homes/"* && -d "$kept" ]] ||
  fail "the second computer's home was not kept in the build tree: $kept"
[ ! -e "$kept/Corvanthel.app" ] || fail "the second computer's copy of the bundle stayed in its home"
kill -0 "$live" 2>/dev/null || fail "the live run ended beside the second computer"
echo "a second computer ran beside the live run from a copy of its bundle in $home, on another file system"
