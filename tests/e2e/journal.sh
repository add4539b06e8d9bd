#!/usr/bin/env bash
# The reason lines reach the system journal as well as standard error:
# in a private mount namespace, a datagram socket of our own stands where
# journald's is (/run/systemd/journal/socket), and every line that the real
# program writes to standard error must arrive there once, as MESSAGE with
# SYSLOG_IDENTIFIER=pelmo. Needs root for the namespace; skips without it.
set -euo pipefail
program="$(realpath "$1")"
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: a private mount namespace needs root"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
truncate -s 8M fs.img
mkfs.ext4 -q -F fs.img

cat > receive.py <<'PY'
import os, socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
s.settimeout(2)
open(out + ".ready", "w").close()
with open(out, "w") as f:
    try:
        while True:
            data = s.recv(65536).decode()
            f.write(data.replace("\n", "\t") + "\n")
            f.flush()
    except socket.timeout:
        pass
PY

# Inside the namespace: /run is a fresh tmpfs that only this test sees.
unshare -m bash -c '
  set -e
  mount -t tmpfs tmpfs /run
  mkdir -p /run/systemd/journal
  python3 receive.py /run/systemd/journal/socket journal.log &
  for _ in $(seq 100); do [ -e journal.log.ready ] && break; sleep 0.05; done
  status=0
  "$1" --list missing.img fs.img > list.out 2> err.log || status=$?
  echo "$status" > status
  wait
' _ "$program"

fail() {
  echo "FAIL: $*" >&2
  echo "standard error:" >&2
  cat err.log >&2
  echo "journal datagrams:" >&2
  cat journal.log >&2
  exit 1
}
[ "$(cat status)" = 1 ] || fail "--list exited $(cat status), not 1"
[ "$(wc -l < err.log)" = 2 ] || fail "two lines expected on standard error"
[ "$(wc -l < journal.log)" = 2 ] || fail "two journal entries expected"
while IFS= read -r line; do
  message="${line#pelmo: }"
  entry="$(grep -F -x -e "MESSAGE=$message	SYSLOG_IDENTIFIER=pelmo	PRIORITY=4	" journal.log)" ||
    fail "no journal entry for: $line"
  [ -n "$entry" ]
done < err.log
echo "journal ok"
