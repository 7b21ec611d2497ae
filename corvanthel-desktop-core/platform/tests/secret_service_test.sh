#!/bin/sh
# Runs the Secret Service cases of the keychain tests against a keyring of their
# own: a private session bus, a temporary HOME and a login keyring unlocked
# with a throw-away password. Never touches the user's own keyring.
# Usage: secret_service_test.sh <platform_tests binary>
set -eu
binary="$1"

for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed, so no session bus with a Secret Service can be started"
        exit 77
    fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 0700 "$scratch/home" "$scratch/runtime"
. "$(dirname "$0")/../../../tools/testing/private_session_bus.sh"
bus=$(private_session_bus "$scratch/runtime")

# A bus that cannot start at all is the one case that skips.
if ! env -u DBUS_SESSION_BUS_ADDRESS HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    dbus-run-session --config-file="$bus" -- true >/dev/null 2>&1; then
    echo "SKIPPED: dbus-run-session could not start a session bus"
    exit 77
fi

# Not exec: the scratch folder goes when the run ends.
status=0
env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
    HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    dbus-run-session --config-file="$bus" -- sh -c '
        eval "$(printf "pw\n" | gnome-keyring-daemon --unlock --components=secrets)"
        CORVANTHEL_TEST_SECRET_SERVICE=1 "$1" \
            --gtest_filter="SecretService/*:SecretServiceSetup.*" --gtest_brief=0
    ' sh "$binary" || status=$?
exit "$status"
