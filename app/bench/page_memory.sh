#!/usr/bin/env bash
# The page's web process memory over refresh cycles in the real window: the
# application started through scripts/run-local against the local services in
# a home of its own (as the window walk starts it), walked to the shell, then
# CYCLES refresh cycles; prints at checkpoints up to CYCLES the web process's
# anonymous memory, PSS and RSS beside the application process's private memory
# and heap count (the heap through gdb, as root), and per interval the bytes per
# cycle of the web process's anonymous memory and the application's heap in use,
# beside a bare WebKitGTK window's, in one virtual display. PAGE_MEMORY_HEAP_PROFILE=FILE adds a heaptrack record of the application.
# scripts/run-local lays out its run from build/, so BUILD_DIR is that build.
# Usage: page_memory.sh SOURCE_DIR BUILD_DIR [CYCLES]
set -euo pipefail
root=$(realpath "$1")
build=$(realpath "$2")
cycles=${3:-4000}
for tool in xvfb-run dbus-run-session WebKitWebDriver node xdg-mime; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup" >&2; exit 1; }
done
[ -d "$root/app/ui/node_modules" ] || { echo "the front end's packages are missing: run scripts/setup" >&2; exit 1; }
application="$build/Corvanthel.app/Contents/MacOS/corvanthel-desktop-corvanthel"
baseline="$build/app/corvanthel-bare-webview"
[ -x "$application" ] && [ -x "$baseline" ] ||
  { echo "build the application and corvanthel-bare-webview in $build first" >&2; exit 1; }
export CORVANTHEL_UI_ARTEFACTS="$build/artifacts/page-memory"
source "$root/tools/testing/private_session_bus.sh"
bus=$(mktemp -d)
trap 'rm -rf "$bus"' EXIT
private_session_folders "$bus"
cd "$root/app/ui"
# The virtual display has no graphics card: both windows paint on the CPU.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session --config-file="$(private_session_bus "$bus")" -- \
  node browser/pageMemory.mjs "$application" "$baseline" "$cycles"
