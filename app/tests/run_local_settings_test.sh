#!/usr/bin/env bash
# scripts/run-local hands the application every setting the local services
# print, unchanged, and LD_BIND_NOW=1: a copy of env stands in for the
# application, and each line of the services' settings must appear in what it
# was started with. The
# settings file sources in a shell, and the README's request by hand works.
# Usage: run_local_settings_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
# Under the build tree, so the bundle can be hard-linked as run-local does.
work=$(mktemp -d "$build_dir/run-local-settings.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

checkout="$work/checkout"
source "$source_dir/app/tests/stand_in_checkout.sh"
lay_stand_in_checkout "$source_dir" "$build_dir" "$checkout"

# The settings file is one a person's shell sources as it stands (set -eu), and
# the README's request by hand, pasted into a fresh shell in the checkout,
# opens a request at the live services. This program stands in for the
# application (a copy of bash running it, as run-local signs only executables),
# so it runs while the services do.
awk '/^### Requests by hand/ { on = 1 } on && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit } inside { print }' "$source_dir/README.md" >"$work/by-hand.sh"
[ -s "$work/by-hand.sh" ] || fail "the README has no request by hand in a sh block"
cat >"$work/by-hand" <<'PROGRAM'
set -u
env -i PATH="$PATH" HOME="$HOME" bash -c 'set -eu; . build/run-home/local-services.env' ||
  { echo "by-hand: the settings file does not source"; exit 1; }
env -i PATH="$PATH" HOME="$HOME" bash -eu "$1" || { echo "by-hand: the request failed"; exit 1; }
PROGRAM
received=$(cd "$checkout" && env -u DISPLAY -u WAYLAND_DISPLAY -u CORVANTHEL_LOCAL_NAMED \
  bash scripts/run-local "$(command -v bash)" "$work/by-hand" "$work/by-hand.sh" 2>&1) ||
  fail "the README's request by hand failed: $received"
grep -qE '"link": ?"corvanthel://web-signin/nws_[A-Za-z0-9_-]+"' <<<"$received" ||
  fail "the request by hand answered no link: $received"
settings="$checkout/build/run-home/local-services.env"
grep -qE '^# web-signin corvanthel://web-signin/' "$settings" ||
  fail "the services did not note the request they opened: $(cat "$settings")"
# Now with the services' report in it too.
sourced=$(env -i PATH="$PATH" bash -c 'set -eu; . "$1"; echo "$CORVANTHEL_TRUST_CA_FILE"' _ "$settings" 2>&1) ||
  fail "the settings file does not source once the services reported: $sourced"
[ -s "$sourced" ] || fail "sourced, the settings name no CA file: $sourced"
echo "the settings file sources and the README's request by hand opens a request"

# As a person starts it, under domain names with the mapping that reaches them;
# then opted out, on 127.0.0.1, with services as slow to get ready as on a loaded
# machine (longer than run-local ever waited by the clock): it waits for their
# settings, however long they take.
for named in "" 0; do
  if [ -n "$named" ]; then
    rm "$checkout/build/local-services/corvanthel-local-services"
    printf '#!/bin/bash\nsleep 20\nexec %q "$@"\n' "$build_dir/local-services/corvanthel-local-services" \
      >"$checkout/build/local-services/corvanthel-local-services"
    chmod 755 "$checkout/build/local-services/corvanthel-local-services"
  fi
  received=$(cd "$checkout" && env -u DISPLAY -u WAYLAND_DISPLAY -u CORVANTHEL_LOCAL_NAMED \
    -u LD_BIND_NOW ${named:+CORVANTHEL_LOCAL_NAMED=$named} bash scripts/run-local "$(command -v env)" 2>&1) ||
    fail "run-local failed: $received"
  # Our programs bind at start; started with the variable, none runs itself again.
  grep -qx LD_BIND_NOW=1 <<<"$received" || fail "the application was started without LD_BIND_NOW=1"
  settings="$checkout/build/run-home/local-services.env"
  [ -s "$settings" ] || fail "the services printed no settings"
  count=0
  while IFS= read -r line; do
    [[ "$line" == CORVANTHEL_*=* ]] || continue
    # The value as a shell reads it, quotes taken off.
    name=${line%%=*}
    value=$(env -i bash -c 'set -eu; . "$1"; printf %s "${!2}"' _ "$settings" "$name")
    grep -qxF -- "$name=$value" <<<"$received" || fail "the application did not receive: $name=$value"
    count=$((count + 1))
  done <"$settings"
  [ "$count" -gt 0 ] || fail "no settings were compared"
  if [ -z "$named" ]; then
    grep -qE '^CORVANTHEL_ACTOR_HUB_URL=https://hub\.corvanthel\.test:[0-9]+/$' "$settings" ||
      fail "the hub is not served under its name by default"
    grep -qE '^CORVANTHEL_TEST_HOSTS=auth\.corvanthel\.test:[0-9]+:127\.0\.0\.1,hub\.corvanthel\.test:[0-9]+:127\.0\.0\.1$' \
      "$settings" || fail "the named services printed no host mapping"
    # The terminal names a contact point a person can type as it stands.
    grep -qE '^scripts/run: a contact point for this run: actor ref actor-[0-9a-f]{16}, HTTPS origin https://hub\.corvanthel\.test:[0-9]+, proof public key [A-Za-z0-9+/]{43}=$' \
      <<<"$received" || fail "no contact point was printed: $received"
  else
    grep -qE '^CORVANTHEL_ACTOR_HUB_URL=https://127\.0\.0\.1:[0-9]+/$' "$settings" ||
      fail "CORVANTHEL_LOCAL_NAMED=0 does not serve the hub on 127.0.0.1"
    ! grep -q '^CORVANTHEL_TEST_HOSTS=' "$settings" || fail "services on 127.0.0.1 printed a host mapping"
  fi
  echo "the application received all $count settings unchanged (named: ${named:-default})"
done
