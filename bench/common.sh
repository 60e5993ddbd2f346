# Sourced by the benchmarks after they cd to the project root: installs what
# they need, builds the programs, and makes a work folder. On exit every
# process listed in pids is ended and the folder removed.
#
# BUILD names the build folder whose bin/ is measured (build/ unless set); one
# not configured yet is configured the way scripts/build configures build/;
# TARGETS, when set, limits what is built there.
# COUNT=1 (the counting modes) also needs valgrind.
bash scripts/install-deps --bench >/dev/null
BUILD=${BUILD:-build}
if [ "$BUILD" = build ]; then
  bash scripts/build >/dev/null
else
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGATEWAY_TESTS=OFF >/dev/null
  fi
  # shellcheck disable=SC2086
  cmake --build "$BUILD" -j "$(nproc)" ${TARGETS:+--target $TARGETS} >/dev/null
fi
bin="$BUILD/bin"
if [ "${COUNT:-}" = 1 ] && ! command -v valgrind >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends valgrind >/dev/null
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
