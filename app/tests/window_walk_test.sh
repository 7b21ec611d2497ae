#!/usr/bin/env bash
# The whole-product walk in the application's own window: a virtual display and
# session bus, WebKitWebDriver driving the window "main" of the application that
# scripts/run-local starts with --automation against the local services, from a
# fresh home. Its page snapshots per destination are kept in ARTIFACT_DIR.
# Usage: window_walk_test.sh SOURCE_DIR APPLICATION [ARTIFACT_DIR]
set -euo pipefail
root=$(realpath "$1")
application=$(realpath "$2")
# scripts/run-local runs from the build the application belongs to.
export CORVANTHEL_BUILD_DIR=$(realpath "$(dirname "$application")/../../..")
for tool in xvfb-run dbus-run-session WebKitWebDriver node xdg-mime; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
[ -d "$root/app/ui/node_modules" ] || { echo "the front end's packages are missing: run scripts/setup" >&2; exit 1; }
export CORVANTHEL_UI_ARTEFACTS=${3:-$root/build/artifacts/window-walk}
source "$root/tools/testing/private_session_bus.sh"
bus=$(mktemp -d)
trap 'rm -rf "$bus"' EXIT
private_session_folders "$bus"
started=$(date +%s)
cd "$root/app/ui"
# The virtual display has no graphics card: the page paints on the CPU, as the
# software GL driver crashed the page process on its painting threads.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session --config-file="$(private_session_bus "$bus")" -- node browser/windowWalk.mjs "$application"
echo "window walk: $(($(date +%s) - started)) s"
