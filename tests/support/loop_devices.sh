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
#   loop_detach DEV           drops the partitions and detaches DEV

loop_has_partitions() {
  local name=${1#/dev/}
  compgen -G "/sys/block/$name/${name}p*" >/dev/null
}

loop_drop_partitions() {
  local _
  for _ in $(seq 100); do
    loop_has_partitions "$1" || return 0
    partx -d "$1" 2>/dev/null
    loop_has_partitions "$1" || return 0
    sleep 0.1
  done
  echo "$1 keeps partitions that are held open" >&2
  return 1
}

loop_read_partitions() {
  local name=${1#/dev/} part _
  loop_drop_partitions "$1" || return 1
  partx -a "$1" 2>/dev/null
  for _ in $(seq 50); do
    local missing=0
    for part in /sys/block/"$name"/"$name"p*; do
      [ -e "$part" ] || continue
      [ -b "/dev/${part##*/}" ] || missing=1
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
