# Sourced by the tests that start a session bus of their own (dbus-run-session).
# The default session bus listens in /tmp, and a bus stopped before it has set up
# its signal handling (a run that ends at once, on a loaded machine) leaves its
# socket there; these buses listen in a scratch folder of the test's instead.

# private_session_bus DIR: writes a session bus configuration listening in DIR
# into DIR and prints its path, for dbus-run-session --config-file.
private_session_bus() {
  cat >"$1/session-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$1</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  printf '%s\n' "$1/session-bus.conf"
}

# private_session_folders DIR: gives the bus and everything started under it a
# runtime folder and per-user folders in DIR. Without a runtime folder the
# services the bus starts (the accessibility bus, the settings service) keep
# their sockets and caches in the user's cache folder, and a graphics driver
# finds its shader cache through the password file's home, not HOME.
private_session_folders() {
  mkdir -p "$1/runtime" "$1/cache" "$1/config" "$1/data" "$1/state"
  chmod 700 "$1/runtime"
  export XDG_RUNTIME_DIR="$1/runtime" XDG_CACHE_HOME="$1/cache" XDG_CONFIG_HOME="$1/config" \
    XDG_DATA_HOME="$1/data" XDG_STATE_HOME="$1/state"
}
