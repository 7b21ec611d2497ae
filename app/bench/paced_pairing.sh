#!/usr/bin/env bash
# The two-computer pairing walk (app/ui/browser/replicaPairingLocal.test.mjs)
# at a person's pace, really waited: the carries, fingerprints, phrases and
# answers read take their seconds between the presses, while disk writers
# (dd with conv=fsync, into a scratch file beside the run's homes) and CPU
# spinners load the machine as a busy desk does. The same two computers pair
# several times in a row, each pairing once the one before has ended, and
# after the first each approval folder holds files of earlier pairings (both
# computers' own exports and the other's). Prints each press's product time
# with the native calls it made and each one's time, what both countdowns
# showed at their preparations, and each pairing's approve times beside the
# first's. About six minutes a pairing; it loads the machine, so scripts/bench
# runs it and scripts/test does not.
# Usage: paced_pairing.sh [PACE]   (brisk, average (the default) or slow)
# PACED_PAIRING_WRITERS and PACED_PAIRING_SPINNERS set the load (1 and 3),
# PACED_PAIRING_ROUNDS the pairings (3) and PACED_PAIRING_EARLIER the files of
# earlier pairings in each approval folder from the second on (30; 0 for none);
# PACED_PAIRING_CARRY=stick carries each approval as a copy of a whole stick
# holding it and those earlier files, so all of them come in anew (plain: the
# one file).
set -euo pipefail
cd "$(dirname "$0")/../.."
pace=${1:-average}
writers=${PACED_PAIRING_WRITERS:-1}
spinners=${PACED_PAIRING_SPINNERS:-3}
rounds=${PACED_PAIRING_ROUNDS:-3}
earlier=${PACED_PAIRING_EARLIER:-30}
carry=${PACED_PAIRING_CARRY:-plain}
[ -x build/app/corvanthel-test-host ] ||
  { echo "build the application and its services in build/ first" >&2; exit 1; }
[ -d app/ui/node_modules ] || { echo "run npm ci in app/ui first" >&2; exit 1; }

# The writers share the file system of the run's journals: /tmp, where
# scripts/run-local lays a home whose kept path would be too long for the
# account service's socket. The tests keep the machine's /tmp for that, rather
# than a tmpfs of their own, on which a sync costs nothing.
export LEFTOVERS_PRIVATE_TMP=0
fill=$(mktemp -d /tmp/corvanthel-paced-fill.XXXXXX)
loads=()
scratch=
cleanup() {
  for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loads[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$fill"
  [ -z "$scratch" ] || bash scripts/leftovers discard "$scratch" || true
}
trap cleanup EXIT
for i in $(seq 1 "$writers"); do
  (while :; do dd if=/dev/zero of="$fill/$i" bs=1M count=64 conv=fsync status=none; done) &
  loads+=($!)
done
for _ in $(seq 1 "$spinners"); do
  (while :; do :; done) &
  loads+=($!)
done
echo "paced pairing at $pace beside $writers disk writers and $spinners CPU spinners:" \
  "$rounds pairings, $earlier earlier approval files from the second on, $carry carries"

scratch=$(bash scripts/leftovers start)
artefacts="$PWD/build/ui-artefacts"
(cd app/ui && CORVANTHEL_PAIRING_PACE="$pace" CORVANTHEL_PAIRING_ROUNDS="$rounds" \
  CORVANTHEL_PAIRING_EARLIER="$earlier" CORVANTHEL_PAIRING_CARRY="$carry" \
  CORVANTHEL_UI_ARTEFACTS="$artefacts" \
  bash ../../scripts/leftovers run "$scratch" node --test --test-concurrency=1 \
  browser/replicaPairingLocal.test.mjs)
