# Skips for the shell tests. Source this file.
#
#   skip REASON            the test cannot run here for a reason that holds
#                          on any machine (no root): says why and exits 77,
#                          which ctest counts as a skip
#   skip_unless_ci REASON  the test lacks something that the CI machine has
#                          (a tool its set-up installs, disks, a logind):
#                          under CI=true a failure with the reason, else a
#                          skip as above
skip() {
  echo "SKIP: $*"
  exit 77
}

skip_unless_ci() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (CI=true: this machine is expected to run the test)"
    exit 1
  fi
  skip "$@"
}
