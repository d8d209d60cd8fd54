#!/usr/bin/env bash
# Measures audio files as the Orlo Metadata filter would, building what is missing first.
#   ./run.sh [orlo-level options] [FILE...]
# With no FILE it measures a short test tone that it makes itself.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

NATIVE_DIR=${ORLO_NATIVE_DIR:-$ROOT/build/native}  # the tree test.sh builds
TONE=$NATIVE_DIR/run/test-tone.wav

# The native tree, configured as test.sh configures it; only the programs run.sh needs are built.
native_build() {
  orlo_setup
  if [ ! -f "$NATIVE_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$NATIVE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$NATIVE_DIR" --parallel "$(nproc)" --target orlo-level orlo-tone >/dev/null
}

# Whether the arguments name any file (option values are not files).
names_files() {
  local after_dashes=0 skip=0 a
  for a in "$@"; do
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    if [ "$after_dashes" = 1 ]; then return 0; fi
    case "$a" in
      --) after_dashes=1 ;;
      --seed|--buffer-bytes) skip=1 ;;
      -?*) ;;
      *) return 0 ;;
    esac
  done
  return 1
}

# orlo-level on the given files, or on the test tone (10 s of 1 kHz at -6 dBFS).
run_level() {
  if ! names_files "$@"; then
    mkdir -p "$(dirname "$TONE")"
    [ -f "$TONE" ] || "$NATIVE_DIR/cli/orlo-tone" "$TONE" 10 1000 -6
    echo "run.sh: no files given; measuring a test tone: 10 s of 1 kHz at -6 dBFS" >&2
    set -- "$@" "$TONE"
  fi
  "$NATIVE_DIR/cli/orlo-level" "$@"
}

main() {
  native_build
  run_level "$@"
}

main "$@"
