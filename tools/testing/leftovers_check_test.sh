#!/usr/bin/env bash
# scripts/leftovers against a /tmp and a home of this test's own: a run passes
# while another program writes into both, and each kind of leftover a test can
# make fails the check with its name; where the machine allows it, the same
# with a /tmp of the tests' own, from a checkout below /tmp too.
# Usage: leftovers_check_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
leftovers="$source_dir/scripts/leftovers"
work=$(mktemp -d)
writer=""
away=""
beside=""
cleanup() {
  [ -z "$writer" ] || kill "$writer" 2>/dev/null || true
  chmod -R u+rwX "$work" 2>/dev/null || true
  rm -rf "$work" ${away:+"$away"} ${beside:+"$beside"}
}
trap cleanup EXIT
export LEFTOVERS_TMP="$work/tmp"
# The tests share the machine's /tmp unless a case asks for one of their own.
export LEFTOVERS_PRIVATE_TMP=0
# No compiler cache for the runs to see, but where a case gives one.
export CCACHE_DIR="$work/no-cache"
real_home="$work/home"
mkdir -p "$LEFTOVERS_TMP" "$real_home/.config"
: >"$real_home/.bashrc"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

start() { HOME="$real_home" bash "$leftovers" start; }
private_start() { HOME="$real_home" LEFTOVERS_PRIVATE_TMP=1 bash "$leftovers" start; }
in_run() { local scratch="$1"; shift; HOME="$real_home" bash "$leftovers" run "$scratch" bash -c "$@"; }
check() { HOME="$real_home" bash "$leftovers" check "$1" >"$work/check.log" 2>&1; }
discard() { HOME="$real_home" bash "$leftovers" discard "$1"; }

# A test that keeps to its folders: it uses and clears its TMPDIR, and the tools
# it drives leave their caches and buses behind.
tidy='
  home=$(mktemp -d "$TMPDIR/corvanthel-test-XXXXXX")
  mkdir -p "$home/runtime" && : >"$home/runtime/instance.sock"
  rm -rf "$home"
  mkdir -p "$HOME/.npm/_logs" "$HOME/.cache/fontconfig" "$HOME/.pki" "$HOME/.config/chromium" \
    "$XDG_RUNTIME_DIR/dconf" "$XDG_RUNTIME_DIR/at-spi" "$XDG_RUNTIME_DIR/dbus-1"
'
well_behaved='
  case "$HOME $TMPDIR $XDG_RUNTIME_DIR" in
    "$SCRATCH/h $SCRATCH/t $SCRATCH/r") ;;
    *) echo "the run has HOME=$HOME TMPDIR=$TMPDIR XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" >&2; exit 1 ;;
  esac
'"$tidy"

# Another program busy in /tmp and the home for the whole run and its check:
# its files stay, and one carries a project name only for a moment.
busy_machine() {
  local i=0
  while :; do
    i=$((i + 1))
    : >"$LEFTOVERS_TMP/editor-swap-$i"
    mkdir -p "$LEFTOVERS_TMP/dbus-session-$i" "$real_home/.npm-other-$i"
    : >"$real_home/Downloads-$i"
    : >"$LEFTOVERS_TMP/.X$i-lock"
    mkdir "$LEFTOVERS_TMP/corvanthel-run.passing$i" && rmdir "$LEFTOVERS_TMP/corvanthel-run.passing$i"
    sleep 0.05
  done
}

# A run beside a busy machine and another run passes, its folders are the
# tests' own and go with discard.
scratch=$(start)
beside=$(start)
busy_machine &
writer=$!
SCRATCH="$scratch" in_run "$scratch" "$well_behaved" || fail "the well-behaved run failed"
while read -r folder mode; do
  [ "$(stat -c %a "$folder")" = "$mode" ] || fail "$folder has mode $(stat -c %a "$folder"), not $mode"
done <<<"$scratch 711
$scratch/h 700
$scratch/t 711
$scratch/r 700"
if ! LEFTOVERS_SETTLE=1 check "$scratch"; then
  fail "the check failed while another program wrote into /tmp and the home:"
  cat "$work/check.log" >&2
fi
kill "$writer"
wait "$writer" 2>/dev/null || true
writer=""
if [ ! -e "$LEFTOVERS_TMP/editor-swap-2" ] || [ ! -e "$real_home/Downloads-2" ]; then
  fail "the other program wrote nothing during the run"
fi
mkdir -m 0500 "$scratch/t/unreadable"
discard "$scratch"
discard "$beside"
[ ! -e "$scratch" ] || fail "discard left $scratch"

# Each planted leftover fails the check, named as the check's output shows it.
# A project name that was there before the run is not the run's.
mkdir "$LEFTOVERS_TMP/corvanthel-0" "$real_home/.corvanthel"
cases=(
  'touch "$HOME/planted"|HOME/planted'
  'mkdir "$HOME/.local"|HOME/.local'
  'mkdir "$TMPDIR/corvanthel-test-kept"|TMPDIR/corvanthel-test-kept'
  'mkdir -p "$XDG_RUNTIME_DIR/corvanthel"|XDG_RUNTIME_DIR/corvanthel'
  'mkdir "$LEFTOVERS_TMP/cvp-Kept12"|@TMP/cvp-Kept12'
  'mkdir "$LEFTOVERS_TMP/corvanthel-1000"|@TMP/corvanthel-1000'
  'mkdir -p "$REAL_HOME/Library/LaunchAgents"|@HOME/Library'
  'mkdir "$REAL_HOME/Corvanthel Lantrove Backups"|@HOME/Corvanthel Lantrove Backups'
)
# named START CASE...: each case, run in a scratch folder START made, fails the
# check naming exactly its leftover.
named() {
  local start="$1" entry plant expected scratch
  shift
  for entry in "$@"; do
    plant=${entry%%|*}
    expected=${entry#*|}
    expected=${expected/#@TMP/$LEFTOVERS_TMP}
    expected=${expected/#@HOME/$real_home}
    scratch=$("$start")
    REAL_HOME="$real_home" in_run "$scratch" "$plant"
    if LEFTOVERS_SETTLE=0 check "$scratch"; then
      fail "the check passed on a run that did: $plant"
    elif ! grep -qxF "  $expected" "$work/check.log"; then
      fail "the check did not name $expected:"
      cat "$work/check.log" >&2
    elif [ "$(grep -c '^  ' "$work/check.log")" -ne 1 ]; then
      fail "the check named more than $expected:"
      cat "$work/check.log" >&2
    fi
    discard "$scratch"
    # The planted /tmp names are this test's own, wherever a fault put them.
    rm -rf "$LEFTOVERS_TMP/cvp-Kept12" "$LEFTOVERS_TMP/corvanthel-1000" "$real_home/Library" \
      "$real_home/Corvanthel Lantrove Backups" "/tmp/corvanthel-planted-$$" "/tmp/cvp-Planted$$"
  done
}
named start "${cases[@]}"

# Every folder the tree makes from a fixed /tmp template carries a name the
# check counts there: one it missed would be left unseen.
template='/tmp/[A-Za-z0-9._-]*XXXXXX'
mapfile -t templates < <({
  grep -rhoE --include='*.cpp' --include='*.hpp' --include='*.sh' --include='*.mjs' \
    --include='*.ts' --exclude-dir=node_modules --exclude-dir='build*' --exclude-dir=.git \
    "$template" "$source_dir" || true
  grep -hoE "$template" "$source_dir"/scripts/* || true
} | sort -u)
[ "${#templates[@]}" -gt 0 ] || fail "found no /tmp templates in $source_dir"
scratch=$(start)
for template in "${templates[@]}"; do
  name=$(basename "${template/XXXXXX/Ab12Cd}")
  mkdir "$LEFTOVERS_TMP/$name"
done
if LEFTOVERS_SETTLE=0 check "$scratch"; then
  fail "the check passed on folders made from the tree's /tmp templates"
fi
for template in "${templates[@]}"; do
  name=$(basename "${template/XXXXXX/Ab12Cd}")
  grep -qxF "  $LEFTOVERS_TMP/$name" "$work/check.log" ||
    fail "the check does not count $template, which the tree makes"
done
discard "$scratch"

# With a /tmp of their own (where the machine lets the test make a private
# mount namespace, as root): it is a file system of its own, empty at the start;
# a run beside the tests that leaves a project name in the machine's /tmp does
# not count, and what the tests leave in theirs does, named as they saw it.
# Beside its own folder, the tests' /tmp holds only the entry leading to this
# checkout when it lies below the machine's /tmp.
tmp_entries() {
  printf '%s\n' cvci
  case "$source_dir" in /tmp/*) rest=${source_dir#/tmp/} && printf '%s\n' "${rest%%/*}" ;; esac
}
private=""
if unshare --mount true 2>/dev/null; then
  private=1
  scratch=$(cd / && private_start)
  (cd / && EXPECTED=$(tmp_entries | LC_ALL=C sort) in_run "$scratch" '
    [ "$HOME $TMPDIR $XDG_RUNTIME_DIR" = "/tmp/cvci/h /tmp/cvci/t /tmp/cvci/r" ] ||
      { echo "the run has HOME=$HOME TMPDIR=$TMPDIR XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" >&2; exit 1; }
    [ "$(stat -f -c %T /tmp)" = tmpfs ] && [ "$(ls -A /tmp | LC_ALL=C sort)" = "$EXPECTED" ] ||
      { echo "the run has a /tmp not its own: $(stat -f -c %T /tmp), $(ls -A /tmp | head)" >&2; exit 1; }
  '"$tidy") || fail "the well-behaved run with a /tmp of its own failed"
  mkdir "$LEFTOVERS_TMP/corvanthel-run.Beside1"
  if ! LEFTOVERS_SETTLE=0 check "$scratch"; then
    fail "with a /tmp of its own, the check counted what a run beside it left:"
    cat "$work/check.log" >&2
  fi
  discard "$scratch"
  [ ! -e "$scratch" ] || fail "discard left $scratch"
  rmdir "$LEFTOVERS_TMP/corvanthel-run.Beside1"
  named private_start \
    "mkdir /tmp/corvanthel-planted-$$|/tmp/corvanthel-planted-$$" \
    "mkdir /tmp/cvp-Planted$$|/tmp/cvp-Planted$$" \
    'mkdir "$TMPDIR/corvanthel-test-kept"|TMPDIR/corvanthel-test-kept' \
    'touch "$HOME/planted"|HOME/planted'

  # A checkout below the machine's /tmp, in a folder others cannot enter. The
  # tests see the checkout, its build folder, the compiler cache and a current
  # folder the start did not know (in another folder there) at their own
  # paths, the folders on the way as they are, and nothing else there; what
  # carries them in the tests' /tmp is no leftover, though its names are the
  # project's.
  away=$(mktemp -d /tmp/corvanthel-checkout-XXXXXX)
  beside=$(mktemp -d /tmp/corvanthel-beside-XXXXXX)
  chmod 0700 "$away"
  mkdir -p "$away/p/scripts" "$away/p/build" "$away/cache" "$away/other-run" "$beside/elsewhere"
  chmod 0750 "$away/p"
  cp "$leftovers" "$away/p/scripts/leftovers"
  : >"$away/p/README.md"
  checkout_start() {
    (cd "$away/p/build" && HOME="$real_home" LEFTOVERS_PRIVATE_TMP=1 CCACHE_DIR="$away/cache" \
      bash "$away/p/scripts/leftovers" start)
  }
  checkout_run() {
    (cd "$beside/elsewhere" && HOME="$real_home" CCACHE_DIR="$away/cache" AWAY="$away" BESIDE="$beside" \
      AS_IT_IS="$(stat -c "%a %u:%g" "$away")" \
      bash "$away/p/scripts/leftovers" run "$1" bash -c "$2")
  }
  scratch=$(checkout_start)
  checkout_run "$scratch" '
    for folder in "$AWAY/p/build" "$AWAY/cache" "$PWD"; do
      cd "$folder" || exit 1
    done
    [ -f "$AWAY/p/README.md" ] || { echo "the run does not see $AWAY/p/README.md" >&2; exit 1; }
    [ "$(stat -c "%a %u:%g" "$AWAY")" = "$AS_IT_IS" ] ||
      { echo "the run sees $AWAY as $(stat -c "%a %u:%g" "$AWAY"), not $AS_IT_IS" >&2; exit 1; }
    [ "$(ls -A /tmp | LC_ALL=C sort)" = "$(printf "%s\n" "${BESIDE#/tmp/}" "${AWAY#/tmp/}" cvci)" ] &&
      [ "$(ls -A "$AWAY" | LC_ALL=C sort)" = "$(printf "%s\n" cache p)" ] ||
      { echo "the run sees more of the machine'"'"'s /tmp: $(ls -A /tmp "$AWAY" | head)" >&2; exit 1; }
  ' || fail "the run from a checkout below /tmp does not see its folders as they are"
  if ! LEFTOVERS_SETTLE=0 check "$scratch"; then
    fail "the check counted what carries a checkout below /tmp into the tests' /tmp:"
    cat "$work/check.log" >&2
  fi
  checkout_run "$scratch" 'mkdir /tmp/corvanthel-planted-kept'
  if LEFTOVERS_SETTLE=0 check "$scratch"; then
    fail "from a checkout below /tmp, the check passed on a run that left /tmp/corvanthel-planted-kept"
  elif [ "$(grep '^  ' "$work/check.log")" != "  /tmp/corvanthel-planted-kept" ]; then
    fail "from a checkout below /tmp, the check did not name just /tmp/corvanthel-planted-kept:"
    cat "$work/check.log" >&2
  fi
  discard "$scratch"
else
  echo "this machine allows no private mount namespace: the check with a /tmp of the tests' own is not tried"
fi

[ "$failures" -eq 0 ] || exit 1
echo "leftovers check: a busy machine passes, ${#cases[@]} planted leftovers and ${#templates[@]} /tmp templates are named${private:+; with a /tmp of their own too}"
