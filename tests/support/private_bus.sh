# A private D-Bus system bus for tests on machines where no system bus runs,
# open to every user. Source this file; it sets nothing up by itself.
#
#   private_bus_start DIR LOG   starts dbus-daemon with its bus at
#                               unix:path=DIR/bus (its configuration in
#                               DIR/bus.conf, its output in LOG), its pid in
#                               PRIVATE_BUS_PID, exports
#                               DBUS_SYSTEM_BUS_ADDRESS and waits up to 5 s
#                               for the bus to be there
PRIVATE_BUS_PID=""

private_bus_start() {
  local dir="$1" log="$2"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$log" 2>&1 &
  PRIVATE_BUS_PID=$!
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus"
  for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
}
