#!/bin/sh
# The real approval prompt: the signing helper asks polkit, and a text
# authentication agent (pkttyagent) on a terminal of its own answers for the
# helper's user. Everything runs apart from the machine: a system bus of the
# test's own (reached through DBUS_SYSTEM_BUS_ADDRESS), a polkitd on it, our
# actions made visible to polkitd and the helper by a bind mount that only a
# private mount namespace sees, and a throw-away user (as root polkit would
# authorize without asking) with a password of the test's, running a copy of
# the helper in the test's folder (the checkout may lie below a folder others
# cannot enter). Every wait is bounded; every process started here is ended,
# and the user removed, however the run ends. Skips (77) with the reason where
# it cannot run.
# Usage: polkit_prompt_test.sh <signing helper> <folder of our action policy files>
set -eu

skip() {
    echo "SKIPPED: $*"
    exit 77
}

if [ "${1:-}" != --inside ]; then
    [ $# -eq 2 ] || { echo "usage: $0 <signing helper> <policy folder>" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || skip "not root: the test makes a throw-away user and a private mount"
    for tool in /usr/lib/polkit-1/polkitd /usr/lib/polkit-1/polkit-agent-helper-1 pkttyagent \
        pkcheck dbus-daemon dbus-send useradd userdel chpasswd setpriv unshare mount python3; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    [ -d /usr/share/polkit-1/actions ] || skip "polkit keeps no actions folder in /usr/share/polkit-1"
    [ -d /run/dbus ] || skip "there is no /run/dbus to lay the test's system bus over"
    unshare -m true 2>/dev/null || skip "no private mount namespace can be made here"
    exec unshare -m --propagation private -- sh "$0" --inside "$1" "$2"
fi
helper=$2
policies=$3

scratch=$(mktemp -d)
chmod 0755 "$scratch"
user="cvpk$$"
pids=""
mounted=""
bus_mounted=""
made_user=""
cleanup() {
    status=$?
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    # Whatever the user still runs (an agent, a prompt) ends before the user goes.
    [ -z "$made_user" ] || pkill -KILL -u "$user" 2>/dev/null || true
    [ -z "$made_user" ] || userdel "$user" 2>/dev/null || userdel -f "$user" || true
    [ -z "$mounted" ] || umount /usr/share/polkit-1/actions || true
    [ -z "$bus_mounted" ] || umount /run/dbus || true
    rm -rf "$scratch"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
    tries=$1
    shift
    while ! "$@" >/dev/null 2>&1; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# Our actions, and no others, where polkitd and the helper look for them.
mkdir -m 0755 "$scratch/actions"
cp "$policies"/*.policy "$scratch/actions/"
chmod 0644 "$scratch/actions/"*
mount --bind "$scratch/actions" /usr/share/polkit-1/actions
mounted=1

# The bus listens where the system bus is looked for, in this namespace only:
# polkit's setuid password checker clears its environment and goes there.
mkdir -m 0755 "$scratch/bus"
mount --bind "$scratch/bus" /run/dbus
bus_mounted=1
cat >"$scratch/bus/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
setpriv --pdeathsig KILL dbus-daemon --config-file="$scratch/bus/system-bus.conf" --nofork --nopidfile \
    >"$scratch/bus/log" 2>&1 &
pids="$pids $!"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=/run/dbus/system_bus_socket"
export DBUS_SYSTEM_BUS_ADDRESS
wait_for 100 test -S /run/dbus/system_bus_socket || { echo "the test's system bus did not start"; cat "$scratch/bus/log"; exit 1; }

/usr/lib/polkit-1/polkitd --no-debug >"$scratch/polkitd.log" 2>&1 &
pids="$pids $!"
has_polkit() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 | grep -q "boolean true"
}
wait_for 100 has_polkit || { echo "polkitd did not come up on the test's bus"; cat "$scratch/polkitd.log"; exit 1; }

mkdir -m 0755 "$scratch/home"
useradd -M -d "$scratch/home" -s /bin/sh -K UID_MIN=30000 -K UID_MAX=59999 "$user"
made_user=1
password="pw-$$-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s:%s\n' "$user" "$password" | chpasswd
chown "$user" "$scratch/home"
chmod 0700 "$scratch/home"

# The user runs everything from the test's folder: one on the way to it that
# the user cannot enter (a TMPDIR in a private home) leaves nothing to run.
folder="" rest="${scratch#/}/"
while [ -n "$rest" ]; do
    folder="$folder/${rest%%/*}" rest="${rest#*/}"
    setpriv --reuid="$user" --regid="$user" --clear-groups test -x "$folder" ||
        skip "the test's user cannot enter $folder, on the way to the test's folder $scratch"
done
# The helper checks nothing of where it lies (its callers check its signature),
# so a copy here runs as the bundle's does; its signature record goes with it.
mkdir -m 0755 "$scratch/helper"
cp "$helper" "$scratch/helper/"
[ ! -e "$helper.codesig" ] || cp "$helper.codesig" "$scratch/helper/"
chmod -R a+rX "$scratch/helper"
helper="$scratch/helper/$(basename "$helper")"

# The person at a terminal: pkttyagent runs on a terminal of its own,
# registered for the process that then becomes the helper (polkit knows a
# process by its id and start time, which an exec keeps). Each password prompt
# is answered, once the agent has turned echo off, with the text given, or
# with an interrupt (Ctrl-C) for "interrupt". Prints the helper's answer; the
# agent's terminal goes to standard error.
cat >"$scratch/terminal.py" <<'PY'
import os, pty, select, signal, sys, termios, time

helper, operation, typed = sys.argv[1:4]
signing = operation == "host_sign"
args = [helper, "--contract", "corvanthel.desktop.protected-p256-helper-request.v2",
        "--purpose", "lantrove_host", "--operation", operation,
        "--challenge-ref", "psi_0123456789" if signing else operation,
        "--sha256", ("ab" if signing else "00") * 32, "--key-scope", "f" * 64]
deadline = time.monotonic() + 30
out_r, out_w = os.pipe()
go_r, go_w = os.pipe()
requester = os.fork()
if requester == 0:
    try:
        os.close(go_w)
        if os.read(go_r, 1) == b"g":
            os.dup2(out_w, 1)
            os.execv(helper, args)
    except OSError as error:
        sys.stderr.write(f"cannot run {helper}: {error}\n")
    finally:
        os._exit(127)
os.close(go_r)
os.close(out_w)
ready_r, ready_w = os.pipe()
os.set_inheritable(ready_w, True)
agent, terminal = pty.fork()
if agent == 0:
    try:
        os.execvp("pkttyagent", ["pkttyagent", "--process", str(requester),
                                 "--notify-fd", str(ready_w)])
    except OSError as error:
        sys.stderr.write(f"cannot run pkttyagent: {error}\n")
    finally:
        os._exit(127)
os.close(ready_w)

text, answer, prompts = b"", b"", 0
watched = [terminal, out_r, ready_r]
def read_terminal():
    global text
    try:
        chunk = os.read(terminal, 4096)
    except OSError:
        chunk = b""
    if not chunk:
        watched.remove(terminal)
    text += chunk

while out_r in watched:
    left = deadline - time.monotonic()
    readable = select.select(watched, [], [], left)[0] if left > 0 else []
    if not readable:
        sys.stderr.write("no answer within the time limit\n")
        break
    if ready_r in readable:  # the agent is registered (or gone): the helper may ask
        os.read(ready_r, 1)
        watched.remove(ready_r)
        os.write(go_w, b"g")
    if terminal in readable:
        read_terminal()
        if text.count(b"Password:") > prompts and prompts < 3:
            prompts += 1
            # Typed before the agent turns echo off, the text would be flushed.
            while termios.tcgetattr(terminal)[3] & termios.ECHO and time.monotonic() < deadline:
                time.sleep(0.02)
            os.write(terminal, b"\x03" if typed == "interrupt" else typed.encode() + b"\n")
    if out_r in readable:
        chunk = os.read(out_r, 65536)
        if not chunk:
            watched.remove(out_r)
        answer += chunk
for process in (agent, requester):
    try:
        os.kill(process, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(process, 0)
sys.stderr.write(text.decode(errors="replace"))
sys.stdout.write(answer.decode(errors="replace"))
PY
chmod 0644 "$scratch/terminal.py"

# Runs one request of the helper as the user, answering the prompt with $2.
ask() {
    setpriv --reuid="$user" --regid="$user" --clear-groups --reset-env \
        env HOME="$scratch/home" DBUS_SYSTEM_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS" \
        PATH=/usr/bin:/bin CORVANTHEL_KEYCHAIN=file CORVANTHEL_TPM_TCTI=none \
        timeout -s KILL 45 python3 "$scratch/terminal.py" "$helper" "$1" "$2" 2>"$scratch/terminal.log" ||
        true
}

failures=0
expect_state() {
    name=$1 operation=$2 typed=$3 state=$4
    answer=$(ask "$operation" "$typed")
    case "$answer" in
        *"\"state\":\"$state\""*) echo "ok: $name answers $state" ;;
        *)
            echo "FAILED: $name should answer $state; the helper wrote: ${answer:-nothing}"
            echo "--- the terminal:"
            cat "$scratch/terminal.log"
            failures=$((failures + 1))
            ;;
    esac
}
# The agent showed the person why it asks: the reason of that operation.
expect_reason() {
    name=$1 reason=$2
    if grep -qF "$reason" "$scratch/terminal.log"; then
        echo "ok: $name shows \"$reason\""
    else
        echo "FAILED: $name should show \"$reason\"; the terminal:"
        cat "$scratch/terminal.log"
        failures=$((failures + 1))
    fi
}

expect_state "creating the key with the right password" initialize "$password" ready
expect_reason "creating the key" "Create a protected Corvanthel approval key on this Mac"
expect_state "signing with the right password" host_sign "$password" signed
expect_reason "signing" "Approve the Lantrove signing request shown in Corvanthel"
# The text agent has no way to dismiss a prompt: interrupting it ends the
# authentication unfinished, which polkitd reports as not authorized, the same
# as a failed one. (A dismissal, as a graphical agent's Cancel gives, is
# pkcheck's status 3: "cancelled".)
expect_state "signing with the agent interrupted at the prompt" host_sign interrupt locked
expect_state "signing with a wrong password" host_sign "not-$password" locked
[ "$failures" -eq 0 ] || { echo "--- polkitd:"; cat "$scratch/polkitd.log"; exit 1; }
