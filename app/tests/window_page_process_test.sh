#!/usr/bin/env bash
# The real window whose page process ends: the page comes back by itself at the
# destination it was on, a few times a minute, then a plain page says what
# happened; and the page's questions open dialogs titled as the application. A
# virtual display and session bus, WebKitWebDriver driving the application that
# scripts/run-local starts with --automation against the local services, from a
# fresh home.
# Usage: window_page_process_test.sh SOURCE_DIR APPLICATION [ARTIFACT_DIR]
set -euo pipefail
root=$(realpath "$1")
application=$(realpath "$2")
# scripts/run-local runs from the build the application belongs to.
export CORVANTHEL_BUILD_DIR=$(realpath "$(dirname "$application")/../../..")
for tool in xvfb-run dbus-run-session WebKitWebDriver node xwininfo xdotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
[ -d "$root/app/ui/node_modules" ] || { echo "the front end's packages are missing: run scripts/setup" >&2; exit 1; }
export CORVANTHEL_UI_ARTEFACTS=${3:-$CORVANTHEL_BUILD_DIR/artifacts/window-page-process}
source "$root/tools/testing/private_session_bus.sh"
bus=$(mktemp -d)
trap 'rm -rf "$bus"' EXIT
private_session_folders "$bus"
cd "$root/app/ui"
# The virtual display has no graphics card: the page paints on the CPU.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session --config-file="$(private_session_bus "$bus")" -- \
  node browser/windowPageProcess.mjs "$application"
