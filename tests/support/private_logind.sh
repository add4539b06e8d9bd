#!/usr/bin/env bash
# Runs the machine's own systemd-logind on a private system bus, for tests
# of inhibitor locks on machines where no system bus runs. Needs root.
#   private_logind.sh DIR
# Puts the bus at unix:path=DIR/bus, writes DIR/ready once logind answers
# there, and runs until it is terminated. logind keeps its state under /run,
# which it gets as a fresh tmpfs in a mount namespace of its own, so that
# nothing of the machine's /run is touched.
set -euo pipefail
dir="$1"
logind=/lib/systemd/systemd-logind
source "$(dirname "$0")/private_bus.sh"
pids=()
stop() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' TERM INT HUP

private_bus_start "$dir" "$dir/bus.log"
pids+=("$PRIVATE_BUS_PID")

unshare --mount --propagation private -- \
  sh -c "mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -p /run/systemd && exec $logind" >"$dir/logind.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  if systemd-inhibit --list >/dev/null 2>&1; then
    : >"$dir/ready"
    wait
    exit 0
  fi
  kill -0 "${pids[1]}" 2>/dev/null || break
  sleep 0.05
done
echo "logind did not come up on the private bus:" >&2
cat "$dir/logind.log" >&2
exit 1
