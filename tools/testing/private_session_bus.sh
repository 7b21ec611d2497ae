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
