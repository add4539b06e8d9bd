# Loop devices for the shell tests. Source this file.
#
# The kernel keeps the partitions that partx added to a loop device after
# the device is detached (it drops only those it scanned itself, losetup
# -P): a device of the same number set up later, by anyone, inherits them
# with their sizes. A partition that another process holds open (a look at
# the machine's disks) cannot be dropped until it is let go.
#
#   loop_drop_partitions DEV  drops every partition the kernel keeps for DEV,
#                             waiting up to about ten seconds for one held open
#   loop_read_partitions DEV  drops them and adds those of DEV's own table,
#                             then waits for their nodes
#   loop_attach ARG...        a loop device set up with losetup's arguments,
#                             its partitions read as above and no other
#                             program holding it (loop_wait_unheld); prints
#                             its node. A device whose partitions cannot be
#                             made its own (a file left in /dev by a
#                             partition's name) is kept while another is
#                             set up, then let go
#   loop_detach DEV           drops the partitions and detaches DEV
#   loop_wait_unheld DEV      waits (up to about five seconds) until no
#                             process has DEV open for writing: another
#                             program's `losetup -f` handed the same free
#                             number opens it, finds it taken and lets go,
#                             which on a busy machine can take a while

loop_has_partitions() {
  local name=${1#/dev/}
  compgen -G "/sys/block/$name/${name}p*" >/dev/null
}

loop_drop_partitions() {
  local _
  for _ in $(seq 100); do
    loop_has_partitions "$1" || return 0
    partx -d "$1" 2>/dev/null || true  # held open for a moment: tried again
    loop_has_partitions "$1" || return 0
    sleep 0.1
  done
  echo "$1 keeps partitions that are held open" >&2
  return 1
}

loop_read_partitions() {
  local name=${1#/dev/} part _
  loop_drop_partitions "$1" || return 1
  partx -a "$1" 2>/dev/null || true  # judged by the nodes below
  for _ in $(seq 50); do
    local missing=0
    # Each node until it is the partition's own: the node of an earlier
    # partition of the same name may still stand for a moment.
    for part in /sys/block/"$name"/"$name"p*; do
      [ -e "$part/dev" ] || continue
      [ "$(stat -c '%Hr:%Lr' "/dev/${part##*/}" 2>/dev/null)" = "$(cat "$part/dev")" ] || missing=1
    done
    [ "$missing" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

loop_detach() {
  loop_drop_partitions "$1"
  losetup -d "$1"
}

loop_held_for_writing() {
  local link flags
  for link in $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$1" 2>/dev/null); do
    flags=$(awk '/^flags:/ {print $2}' "${link/\/fd\//\/fdinfo\/}" 2>/dev/null) || continue
    [ -n "$flags" ] && [ $((8#$flags & 3)) -ne 0 ] && return 0
  done
  return 1
}

loop_wait_unheld() {
  local _
  for _ in $(seq 50); do
    loop_held_for_writing "$1" || return 0
    sleep 0.1
  done
  return 1
}

loop_attach() {
  local dev refused=() r _
  for _ in 1 2 3; do
    dev="$(losetup -f --show "$@")" || break
    if loop_read_partitions "$dev"; then
      for r in "${refused[@]}"; do loop_detach "$r"; done
      loop_wait_unheld "$dev"
      echo "$dev"
      return 0
    fi
    echo "$dev: a partition node in /dev is not the partition's own; another device" >&2
    refused+=("$dev")
  done
  for r in "${refused[@]}"; do loop_detach "$r"; done
  return 1
}
