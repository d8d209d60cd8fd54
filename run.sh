#!/usr/bin/env bash
# The plug-in at work: builds what is missing, registers the Windows deliverables in a private
# Wine prefix, acquires each file's level profile the way the media library does, and shows
# what was stored.
#   ./run.sh [--json] [--verbose] [acquire options] [FILE|DIR...]   (what the platform decodes)
#   ./run.sh --level [orlo-level options] [FILE|DIR...]   (the engine alone, natively, no Wine)
# With no FILE it uses two test tones that it makes itself.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

NATIVE_DIR=$ROOT/build/native
TONE=$NATIVE_DIR/run/test-tone.wav

say() { echo "run.sh: $*" >&2; }

# The native tree test.sh builds; only the programs run.sh needs are built.
native_build() {
  orlo_setup
  (cd "$ROOT" && ORLO_BUILD_TARGETS="orlo-level orlo-tone" orlo_build_native) >/dev/null
}

# The options of PROGRAM that take a value, from its own usage text ("  --seed N  ..."), one a line.
value_options() {
  "$@" --help 2>/dev/null | tr -d '\r' | sed -n 's/^ *\(--[a-z-]*\)\(, -[a-z]\)* [^ ].*/\1/p'
}

# Whether the arguments name any file (option values are not files); PROGRAM says which of its
# options take a value. names_files PROGRAM -- ARG...
names_files() {
  local valued after_dashes=0 skip=0 a
  valued=$(value_options "$1"); shift 2
  for a in "$@"; do
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    if [ "$after_dashes" = 1 ]; then return 0; fi
    case "$a" in
      --) after_dashes=1 ;;
      --files-from) return 0 ;;
      -?*) if grep -qxF -- "$a" <<< "$valued"; then skip=1; fi ;;
      *) return 0 ;;
    esac
  done
  return 1
}

# orlo-level on the given files, or on the test tone (10 s of 1 kHz at -6 dBFS).
run_level() {
  if ! names_files "$NATIVE_DIR/cli/orlo-level" -- "$@"; then
    mkdir -p "$(dirname "$TONE")"
    [ -f "$TONE" ] || "$NATIVE_DIR/cli/orlo-tone" "$TONE" 10 1000 -6
    say "no files given; measuring a test tone: 10 s of 1 kHz at -6 dBFS"
    set -- "$@" "$TONE"
  fi
  "$NATIVE_DIR/cli/orlo-level" "$@"
}

# --- The Windows road: MetaOrlo.ax driven by orlo-host.exe under Wine ---------------------------

DIST=$ROOT/dist/win32
# Kept between runs, so that the database (and the profiles in it) stays too.
PREFIX=${ORLO_WINEPREFIX:-${XDG_DATA_HOME:-$HOME/.local/share}/orlo-metadata/wineprefix}
LOG=$ROOT/build/run.log

windows_build() {
  mkdir -p "$ROOT/build"
  say "installing what is missing, building (native and 32-bit Windows; log: $LOG)"
  ORLO_NEED_WINE=1 orlo_setup
  (cd "$ROOT" && orlo_build_native && orlo_build_win) > "$LOG" 2>&1 ||
    { tail -n 30 "$LOG" >&2; say "the build failed; see $LOG"; exit 1; }
  for f in orlo-host.exe MetaOrlo.ax MetaOrlou.RSB MediaDatabase.dll MVIntrfu.dll; do
    [ -f "$DIST/$f" ] || { say "$DIST/$f was not built; see $LOG"; exit 1; }
  done
  local release=$ROOT/dist/release/OrloMetadata-$(orlo_version)
  for f in "$release.msi" "$release.zip"; do
    [ -f "$f" ] || { say "$f was not built; see $LOG"; exit 1; }
  done
}

wine_prefix() {
  [ -f "$PREFIX/system.reg" ] || say "making the Wine prefix $PREFIX"
  orlo_wine_prefix "$PREFIX"
  orlo_no_sound_driver
}

# GLib's criticals from Wine's GStreamer glue (a file with no decoder brings ten) are noise to
# the user; --verbose keeps them. The output's own order is kept: line by line.
quiet_errors() {
  if [ "${verbose:-0}" = 1 ]; then cat; else sed -u -E '/^\(wine:[0-9]+\): [A-Za-z-]+-(CRITICAL|WARNING) \*\*/d; /^$/d'; fi
}
host() { { wine "$DIST/orlo-host.exe" "$@" 2>&1 1>&3 3>&- | quiet_errors >&2; } 3>&1; }

# The keys acquire stored, one a line, from its JSON objects; failures go to standard error with
# their cause, and a failed file is still shown when it may hold an older profile.
stored_keys() {
  python3 -c '
import json, os, sys
for line in sys.stdin:
    o = json.loads(line)
    if "error" in o:
        print(o["file"] + ": FAILED: " + o["error"], file=sys.stderr)
        unix = o["file"][2:].replace("\\", "/") if o["file"].startswith("Z:") else ""
        if os.path.isfile(unix):
            print(o["file"])
    elif "key" in o:
        print(o["key"])
'
}

run_windows() {
  local json=() args=() keys=() a
  for a in "$@"; do
    case "$a" in
      --json) json=(--json) ;;
      --verbose) verbose=1 ;;
      *) args+=("$a") ;;  # files, folders and acquire's options, passed on as they are
    esac
  done
  windows_build
  wine_prefix
  if [ "${verbose:-0}" = 1 ]; then export GST_DEBUG=2 WINEDEBUG=err+all; fi  # else silenced by setup.sh
  if ! names_files host -- "${args[@]}"; then
    local demo=$ROOT/build/run
    mkdir -p "$demo"
    [ -f "$demo/tone-loud.wav" ] || "$NATIVE_DIR/cli/orlo-tone" "$demo/tone-loud.wav" 10 1000 -6
    [ -f "$demo/tone-quiet.wav" ] || "$NATIVE_DIR/cli/orlo-tone" "$demo/tone-quiet.wav" 10 440 -20
    say "no files given; using two test tones: 1 kHz at -6 dBFS and 440 Hz at -20 dBFS, 10 s each"
    args+=("$demo/tone-loud.wav" "$demo/tone-quiet.wav")
  fi
  host register "$DIST" >&2
  local status=0 out
  out=$(mktemp)
  host acquire --json "${args[@]}" > "$out" || status=$?
  mapfile -t keys < <(stored_keys < "$out" | tr -d '\r')
  rm -f "$out"
  # Show what the database holds for every file, also after a failed acquisition (an older
  # profile), a few keys a call so that no command line grows past Windows' limit.
  local i
  for ((i = 0; i < ${#keys[@]}; i += 50)); do
    host show "${json[@]}" "${keys[@]:i:50}" || status=1
  done
  wineserver -w
  return $status
}

usage() {
  cat <<'USAGE'
usage: ./run.sh [--json] [--verbose] [acquire options] [FILE|DIR...]   what the platform decodes
                                      (WAV, FLAC, Ogg, MP3, Opus, ...); see orlo-host acquire --help
       ./run.sh --level [orlo-level options] [FILE|DIR...]   the engine alone, natively, no Wine
       ./run.sh --help | --version
  Builds what is missing, registers the plug-in in a private Wine prefix ($ORLO_WINEPREFIX, or
  ~/.local/share/orlo-metadata/wineprefix), acquires each file through it and shows what the
  database stored. With no FILE it uses two test tones it makes itself. --verbose shows
  GStreamer's warnings and Wine's errors, which are silenced otherwise.
USAGE
}

main() {
  case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    --version) echo "run.sh (Orlo Metadata) $(orlo_version)"; exit 0 ;;
  esac
  if [ "${1:-}" = --level ]; then
    shift
    native_build
    run_level "$@"
  else
    run_windows "$@"
  fi
}

main "$@"
