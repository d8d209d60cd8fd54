#!/usr/bin/env bash
# The front door: the plug-in at work and the library's commands, run the way the media library
# runs them, in a private Wine prefix; and the engine alone. What is missing is installed, built
# and registered first, and said only when something is done.
#   ./run.sh [--json] [--verbose] [acquire options] [FILE|DIR...]   acquire (what the platform decodes)
#   ./run.sh show [show options] [KEY|FILE...]  ./run.sh show --missing DIR...  ./run.sh forget KEY...|--gone
#   ./run.sh --level [orlo-level options] [FILE|DIR...]   (the engine alone, natively, no Wine)
# With no FILE, acquire measures two test tones that it makes itself, in a prefix of their own.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/setup.sh"

NATIVE_DIR=$ROOT/build/native
TONE=$NATIVE_DIR/run/test-tone.wav
LOG=$ROOT/build/run.log
# What run.sh runs, and nothing else of the trees (test.sh builds them whole).
NATIVE_TARGETS="orlo-level orlo-tone"
WIN_TARGETS="orlo-host MetaOrlo MetaOrlou MediaDatabase MVIntrfu release"

say() { echo "run.sh: $*" >&2; }

# The trees run.sh needs: the native one, and with "windows" the Windows one too.
trees() {
  ORLO_BUILD_TARGETS=$NATIVE_TARGETS orlo_build_native || return
  [ "$1" != windows ] || ORLO_BUILD_TARGETS=$WIN_TARGETS orlo_build_win
}

# Installs what is missing (orlo_setup names it) and builds the trees; the build is said, and
# logged, only when they are not up to date.
build_trees() {
  ORLO_NEED_WINE=$([ "$1" = windows ] && echo 1 || echo 0) orlo_setup >&2
  (cd "$ROOT" && ORLO_BUILD_CHECK=1 trees "$1") && return 0
  mkdir -p "$ROOT/build"
  say "building ($([ "$1" = windows ] && echo "native and 32-bit Windows" || echo native); log: $LOG)"
  (cd "$ROOT" && trees "$1") > "$LOG" 2>&1 || { tail -n 30 "$LOG" >&2; say "the build failed; see $LOG"; exit 1; }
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

# What the arguments tell by their look alone: "yes" (an operand first, or after another
# operand, is a file whatever the options take), "no" (no operand at all), or "ask" (each
# operand follows an option, which may take it as its value: names_files tells).
files_by_look() {
  local a prev= operands=0
  for a in "$@"; do
    case "$a" in
      --|--files-from) echo ask; return ;;
      -?*) ;;
      *) operands=1; case "$prev" in -?*) ;; *) echo yes; return ;; esac ;;
    esac
    prev=$a
  done
  [ $operands = 1 ] && echo ask || echo no
}

# orlo-level on the given files, or on the test tone (10 s of 1 kHz at -6 dBFS).
run_level() {
  local arg
  # --help and --version are answered by orlo-level alone.
  for arg in "$@"; do
    [ "$arg" = -- ] && break
    case $arg in -h|--help|--version) exec "$NATIVE_DIR/cli/orlo-level" "$@" ;; esac
  done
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
# The demo's tones go to a database of their own, never the user's.
DEMO_PREFIX=${ORLO_DEMO_WINEPREFIX:-$PREFIX-demo}

# Makes the prefix if it is missing and registers the deliverables in it when they are not
# registered there as they are now (their paths, sizes and times are kept in the prefix).
use_prefix() {
  [ -f "$1/system.reg" ] || say "making the Wine prefix $1"
  orlo_wine_prefix "$1"
  orlo_no_sound_driver
  if [ "${verbose:-0}" = 1 ]; then export GST_DEBUG=2 WINEDEBUG=err+all; fi  # else silenced by setup.sh
  local stamp=$1/.orlo-registered registered
  registered=$(cd "$DIST" && stat -c '%n %s %Y' MetaOrlo.ax MetaOrlou.RSB MediaDatabase.dll MVIntrfu.dll && echo "$DIST")
  # Wine's server and its own processes outlive the call that starts them, holding its output
  # open: started here with theirs elsewhere, so that no pipe of ours waits seconds for them.
  wine cmd /c exit < /dev/null > /dev/null 2>&1 || true
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$registered" ] && return 0
  mkdir -p "$ROOT/build"
  host register "$DIST" >> "$LOG" 2>&1 || { tail -n 5 "$LOG" >&2; say "cannot register the plug-in; see $LOG"; exit 1; }
  printf '%s\n' "$registered" > "$stamp"
}

# GLib's criticals from Wine's GStreamer glue (a file with no decoder brings ten) are noise to
# the user; --verbose keeps them. The output's own order is kept: line by line.
quiet_errors() {
  if [ "${verbose:-0}" = 1 ]; then cat; else sed -u -E '/^\(wine:[0-9]+\): [A-Za-z-]+-(CRITICAL|WARNING) \*\*/d; /^$/d'; fi
}
# orlo-host in the prefix use_prefix set up; its exit status is the command's.
host() { { wine "$DIST/orlo-host.exe" "$@" 2>&1 1>&3 3>&- | quiet_errors >&2; } 3>&1; }

# The demo: two tones acquired and shown, in the demo's prefix. ARGS: acquire's options.
run_demo() {
  local demo=$ROOT/build/run show=()
  mkdir -p "$demo"
  [ -f "$demo/tone-loud.wav" ] || "$NATIVE_DIR/cli/orlo-tone" "$demo/tone-loud.wav" 10 1000 -6
  [ -f "$demo/tone-quiet.wav" ] || "$NATIVE_DIR/cli/orlo-tone" "$demo/tone-quiet.wav" 10 440 -20
  say "no files given; using two test tones: 1 kHz at -6 dBFS and 440 Hz at -20 dBFS, 10 s each" \
      "(in a database of their own, in $DEMO_PREFIX)"
  use_prefix "$DEMO_PREFIX"
  case " $* " in *" --json "*) show=(--json) ;; esac
  host acquire "$@" "$demo/tone-loud.wav" "$demo/tone-quiet.wav" || return
  host show "${show[@]}" "$demo/tone-loud.wav" "$demo/tone-quiet.wav"
}

# acquire: a line per file, a summary and the failures again at its end (orlo-host's own).
run_acquire() {
  local args=() a
  for a in "$@"; do
    [ "$a" != --verbose ] || verbose=1
    args+=("$a")
  done
  build_trees windows
  local files
  files=$(files_by_look "${args[@]}")
  if [ "$files" = ask ]; then
    use_prefix "$PREFIX"
    if names_files host -- "${args[@]}"; then files=yes; fi
  fi
  if [ "$files" != yes ]; then
    run_demo "${args[@]}"
    return
  fi
  use_prefix "$PREFIX"
  host acquire "${args[@]}"
}

# show and forget, as orlo-host has them, on the user's database.
run_library() {
  local args=() a
  for a in "$@"; do
    if [ "$a" = --verbose ]; then verbose=1; else args+=("$a"); fi
  done
  build_trees windows
  use_prefix "$PREFIX"
  host "${args[@]}"
}

usage() {
  cat <<'USAGE'
usage: ./run.sh [--json] [--verbose] [acquire options] [FILE|DIR...]   acquire what the platform
                                      decodes (WAV, FLAC, Ogg, MP3, Opus, ...): a line per file, a
                                      summary, the failures again at the end
       ./run.sh show [show options] [KEY|FILE...]   what the database holds (--all, --summary,
                                      --csv, --html FILE, --albums, ...)
       ./run.sh show --missing DIR...   the audio files with no profile yet
       ./run.sh forget KEY... | forget --gone   records taken out of the database
       ./run.sh --level [orlo-level options] [FILE|DIR...]   the engine alone, natively, no Wine
       ./run.sh --help | --version
  The commands are orlo-host's (see ./run.sh show --help), run in a private Wine prefix
  ($ORLO_WINEPREFIX, or ~/.local/share/orlo-metadata/wineprefix) that keeps the database;
  their exit statuses are orlo-host's. What is missing is installed, built and registered
  first. With no FILE acquire measures two test tones it makes itself and shows them, in a
  prefix of their own ($ORLO_DEMO_WINEPREFIX, or the prefix's path with -demo). --verbose shows
  GStreamer's warnings and Wine's errors, which are silenced otherwise.
USAGE
}

main() {
  case "${1:-}" in
    -h|--help) usage; exit 0 ;;
    --version) echo "run.sh (Orlo Metadata) $(orlo_version)"; exit 0 ;;
    --level) shift; build_trees native; run_level "$@" ;;
    show|forget) run_library "$@" ;;
    acquire) shift; run_acquire "$@" ;;
    *) run_acquire "$@" ;;
  esac
}

main "$@"
