# Sourced by the window smoke test and the first-paint benchmark: the real
# bundle copied into a scratch folder WORK, with a home and a runtime folder of
# its own, stand-ins for agents the build does not carry yet, and the
# environment that points the application at its own account service there.

# stage_bundle BUNDLE WORK
stage_bundle() {
  cp -a "$1" "$2/Corvanthel.app"
  local macos="$2/Corvanthel.app/Contents/MacOS" helper
  for helper in corvanthel-lantrove-broker-helper corvanthel-protected-p256-helper; do
    if [ ! -x "$macos/$helper" ]; then
      printf '#!/bin/sh\n[ "$1" = --serve ] && exec sleep 600\nexit 0\n' >"$macos/$helper"
      chmod 755 "$macos/$helper"
    fi
  done
  mkdir -p "$2/home" "$2/run"
  chmod 700 "$2/run"
}

# unload_bundle_agents WORK: the agents a run left loaded.
unload_bundle_agents() {
  local label
  for label in com.tessiverde.desktop.corvanthel.lantrove-broker com.tessiverde.desktop.accountservice; do
    HOME="$1/home" "$1/Corvanthel.app/Contents/MacOS/corvanthel-launchctl" \
      bootout "gui/$(id -u)/$label" >/dev/null 2>&1 || true
  done
}

# in_bundle_environment WORK INSTALLATION_ID COMMAND...
in_bundle_environment() {
  local work=$1 installation=$2
  shift 2
  local macos="$work/Corvanthel.app/Contents/MacOS"
  # Per-user folders in the home too: the graphics driver finds its shader
  # cache through the password file's home unless XDG_CACHE_HOME names one.
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_STATE_HOME="$work/home/.local/state" CORVANTHEL_LAUNCHCTL_BACKEND=process \
    CORVANTHEL_KEYCHAIN=file \
    CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SOCKET="$work/run/account-service.sock" \
    CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_INSTALLATION_ID="$installation" \
    CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_EXECUTABLE="$macos/corvanthel-desktop-account-service" \
    CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SHA256="$(sha256sum "$macos/corvanthel-desktop-account-service" | cut -d' ' -f1)" \
    CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SERVER_NONCE=unix-socket-peer-authenticated \
    "$@"
}
