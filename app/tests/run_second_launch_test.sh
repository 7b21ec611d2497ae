#!/usr/bin/env bash
# A second scripts/run while a run of the checkout is live hands its arguments
# to that run's application (in the run's home and runtime folder) and starts
# nothing else: no package check, no build, no second set of services; and
# scripts/run-local refuses to wipe the live run's folder, and starts a second
# computer beside it only for the run's own program, or apart from it in a folder of its own. The checkout is a
# scratch copy of the two scripts; the live "application" is a copy of sleep, so
# the hand-over is seen in what that copy is started with.
# Usage: run_second_launch_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d)
live=""
cleanup() {
  [ -n "$live" ] && kill "$live" 2>/dev/null && wait "$live" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/build/run-home" "$work/home/runtime"
cp "$source_dir/scripts/run" "$source_dir/scripts/run-local" "$checkout/scripts/"
app="$checkout/build/run-home/app"
cp "$(command -v sleep)" "$app"
"$app" 300 &
live=$!
printf 'pid=%s\napp=%s\nhome=%s\nruntime=%s\n' "$live" "$app" "$work/home" "$work/home/runtime" \
  >"$checkout/build/run-home/instance"

# Hand-over: the application copy is started with the link (sleep refuses it,
# naming it), with no display needed and nothing built. It is started with
# LD_BIND_NOW=1, though this start had it taken away: the dynamic linker's
# record of each process shows the copy binding nothing lazily.
status=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u LD_BIND_NOW LD_DEBUG=reloc LD_DEBUG_OUTPUT="$work/ld" \
  bash "$checkout/scripts/run" corvanthel://recovery 2>&1) || status=$?
echo "$out"
grep -q "handing it the arguments" <<<"$out" || fail "the second run did not hand over"
grep -q "corvanthel://recovery" <<<"$out" || fail "the application was not started with the link"
[ "$status" -ne 0 ] || fail "the stand-in application should have refused the link"
[ ! -e "$checkout/build/build.ninja" ] || fail "the second run configured a build"
# An image's lines end with the one that hands its program control; the shell
# that ran scripts/run became the application in the same process.
awk -v app="$app" '
  FNR == 1 { lazy = 0 }
  /relocation processing: .* \(lazy\)$/ { lazy++ }
  /transferring control: / {
    if (substr($0, index($0, "transferring control: ") + 22) == app) { started++; if (lazy) bound_lazily++ }
    lazy = 0
  }
  END { exit !(started == 1 && !bound_lazily) }' "$work"/ld.* ||
  fail "the application was not started with LD_BIND_NOW=1"

# run-local leaves a live run alone.
status=0
out=$(bash "$checkout/scripts/run-local" "$app" 2>&1) || status=$?
echo "$out"
[ "$status" -ne 0 ] && grep -q "is live" <<<"$out" || fail "run-local started over a live run"
[ -f "$checkout/build/run-home/instance" ] || fail "run-local wiped the live run's folder"
kill -0 "$live" || fail "the live application was stopped"

# Beside the live run only the run's own program starts as a second computer.
status=0
out=$(CORVANTHEL_RUN_BESIDE=1 bash "$checkout/scripts/run-local" "$(command -v true)" 2>&1) ||
  status=$?
echo "$out"
[ "$status" -ne 0 ] && grep -q "another program" <<<"$out" || fail "beside the run, another program started"

# A run apart has a folder of its own: the live run neither stops it nor loses
# its folder to it (here it stops at the bundle the scratch checkout lacks).
status=0
out=$(CORVANTHEL_RUN_APART=1 bash "$checkout/scripts/run-local" "$app" 2>&1) || status=$?
echo "$out"
! grep -q "is live" <<<"$out" && grep -q "build/Corvanthel.app/.* is missing" <<<"$out" ||
  fail "a run apart was measured against the live run"
[ -f "$checkout/build/run-home/instance" ] || fail "a run apart wiped the live run's folder"
kill -0 "$live" || fail "a run apart stopped the live application"

# Once the run has ended, its record no longer hands anything over.
kill "$live"; wait "$live" 2>/dev/null || true
live=""
status=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY bash "$checkout/scripts/run" corvanthel://recovery 2>&1) ||
  status=$?
echo "$out"
! grep -q "handing it the arguments" <<<"$out" || fail "a dead run was handed the link"
# Nor is there anything to run beside.
status=0
out=$(CORVANTHEL_RUN_BESIDE=1 bash "$checkout/scripts/run-local" "$app" 2>&1) || status=$?
echo "$out"
[ "$status" -ne 0 ] && grep -q "needs a live run" <<<"$out" || fail "a second computer started beside a dead run"
echo "the second launch reaches the live run"
