# Sourced by the benchmarks after they cd to the project root: installs what
# they need, builds the programs, and makes a work folder. On exit every
# process listed in pids is ended and the folder removed.
bash scripts/install-deps --bench >/dev/null
bash scripts/build >/dev/null
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
