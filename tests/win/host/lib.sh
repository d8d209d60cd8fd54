# Shared by the host's end-to-end scripts: Wine, orlo-host, a private database, checks.
# host_init DIST_DIR NATIVE_BUILD_DIR
set -u
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../../../scripts/setup.sh"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# expect WHAT COMMAND...: the command must succeed.
expect() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
# refute WHAT COMMAND...: the command must fail.
refute() { local what=$1; shift; if "$@"; then fail "$what"; else pass "$what"; fi; }
finish() {
  if [ "$failures" -eq 0 ]; then echo "all checks passed"; exit 0; fi
  echo "$failures checks failed"; exit 1
}

winpath() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }
host() { wine "$DIST/orlo-host.exe" "$@"; }
reg_query() { wine reg query "$@" >/dev/null 2>&1; }
# gen OUT.wav make_wav.py's arguments...: a generated track, or a failure naming it.
gen() { python3 "$here/make_wav.py" "$@" || fail "cannot make $1"; }
# The scripts that encode their tracks stop at once without ffmpeg.
need_ffmpeg() { command -v ffmpeg > /dev/null || { echo "FAIL: ffmpeg is missing (scripts/setup.sh installs it)"; exit 1; }; }

# predict OUT.jsonl FILE...: what orlo-level says the filter measures in each file, fed in the
# buffers that the platform's WAVE parser cuts that file into (it decides, not we).
predict() {
  local out=$1 f name size; shift
  : > "$out"
  host acquire --buffers "$@" > "$WORK/buffers.txt" 2>&1 || { fail "cannot play the files: $(cat "$WORK/buffers.txt")"; return 1; }
  for f in "$@"; do
    name=$(basename "$f")
    size=$(sed -n "s/.*\\\\$name: played, [0-9]* s, [0-9]* buffers* of \([0-9]*\) bytes.*/\1/p" "$WORK/buffers.txt")
    if [ -z "$size" ]; then
      fail "$name: no uniform buffer size to predict with: $(grep -F "$name" "$WORK/buffers.txt")"
      continue
    fi
    "$ORLO_LEVEL" --json --buffer-bytes "$size" "$f" >> "$out" 2>/dev/null
  done
}

host_init() {
  DIST=$1
  ORLO_LEVEL=$2/cli/orlo-level
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  : "${WINEPREFIX:?WINEPREFIX must name the Wine prefix to run in}"
  export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" DISPLAY=
  export GST_DEBUG="${GST_DEBUG:-0}"
  orlo_no_sound_driver
  for f in orlo-host.exe MetaOrlo.ax MetaOrlou.RSB MediaDatabase.dll MVIntrfu.dll; do
    [ -f "$DIST/$f" ] || { echo "FAIL: $DIST/$f is missing: build the Windows tree first"; exit 1; }
  done
  if [ ! -x "$ORLO_LEVEL" ]; then
    echo "FAIL (not run): $ORLO_LEVEL is missing. Build the native tree first (cmake --build build/native)"
    echo "  or configure the Windows tree with -DORLO_NATIVE_BUILD_DIR=<native build dir>."
    exit 1
  fi
  WORK=$(mktemp -d /tmp/orlo-host-test.XXXXXX)
  DISTW=$(winpath "$DIST")

  # A database of our own: the prefix's "Location" is put back when we are done.
  saved_location=$(orlo_get_location)
  mkdir -p "$WORK/db"
  orlo_set_location "$(winpath "$WORK/db")"
  trap host_cleanup EXIT
}

host_cleanup() {
  local status=$?
  if [ -n "$saved_location" ]; then
    orlo_set_location "$saved_location"
  else
    orlo_clear_location
  fi
  # No wait for the wineserver: under ctest it is the test prefix's own, ended with the test,
  # and every wine call above has returned.
  rm -rf "$WORK"
  exit $status
}
