#!/usr/bin/env bash
# Acquisitions per second of orlo-host under Wine for a batch of 3-minute tracks, with --jobs 1
# and --jobs 8, and the share of that time the module takes: each batch is run again with the
# same graph but no filter in it (--graph-only), and the difference is the module's.
#   bench/host_bench.sh [DIST_DIR [NATIVE_BUILD_DIR]]
#   env: TRACKS (default 16), SECONDS_PER_TRACK (180), WINEPREFIX (default: a fresh one, removed after)
# A benchmark, never run by ctest.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIST=$(realpath "${1:-$ROOT/dist/win32}")
NATIVE=$(realpath "${2:-$ROOT/build/native}")
TRACKS=${TRACKS:-16}
SECONDS_PER_TRACK=${SECONDS_PER_TRACK:-180}
TONE=$NATIVE/cli/orlo-tone
[ -x "$TONE" ] || { echo "host_bench: $TONE is missing: build the native tree first"; exit 1; }
[ -f "$DIST/orlo-host.exe" ] || { echo "host_bench: $DIST/orlo-host.exe is missing: build the Windows tree first"; exit 1; }

WORK=$(mktemp -d /tmp/orlo-host-bench.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
own_prefix=0
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=$WORK/prefix
  own_prefix=1
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
KEY='HKCU\Software\Morvanta Tech\Media Database 2'
saved=$(wine reg query "$KEY" /v Location 2>/dev/null | tr -d '\r' | sed -n 's/^ *Location *REG_SZ *//p' || true)
cleanup() {
  if [ $own_prefix = 0 ]; then
    if [ -n "$saved" ]; then wine reg add "$KEY" /v Location /t REG_SZ /d "$saved" /f >/dev/null 2>&1
    else wine reg delete "$KEY" /v Location /f >/dev/null 2>&1; fi
  fi
  wineserver -w
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/db" "$WORK/tracks"
wine reg add "$KEY" /v Location /t REG_SZ /d "$(winepath -w "$WORK/db" | tr -d '\r')" /f >/dev/null 2>&1

host() { wine "$DIST/orlo-host.exe" "$@"; }
host register "$DIST" > /dev/null

# One 3-minute CD-format track (16-bit stereo, 44100 Hz) under TRACKS names; the page cache
# holds its bytes, so the figures are the graph's and the module's, not the disk's.
"$TONE" "$WORK/track.wav" "$SECONDS_PER_TRACK" 1000 -12
for i in $(seq 1 "$TRACKS"); do ln -s "$WORK/track.wav" "$WORK/tracks/t$i.wav"; done
host acquire --graph-only "$WORK/track.wav" > /dev/null  # warm up

# run JOBS [--graph-only]: prints "WALL SETUP RUN ACQUIRE" (seconds: the batch; per track)
run() {
  local jobs=$1; shift
  local out
  out=$(host acquire --jobs "$jobs" --timing "$@" "$WORK"/tracks/*.wav) || { echo "host_bench: a batch failed" >&2; echo "$out" >&2; exit 1; }
  echo "$out" | awk '
    /^timing: [0-9]+ tracks in/ { wall = $5 }
    /^timing: per track/ { gsub(",", ""); setup = $6; run = $8; acquire = $10 }
    END { print wall, setup, run, acquire }'
}

echo "orlo-host under Wine: $TRACKS tracks of $SECONDS_PER_TRACK s (16-bit stereo 44100 Hz)"
printf '%-5s %10s %12s %18s %14s  %s\n' jobs "tracks/s" "wall s" "graph only, t/s" "module share" "per track: setup/run/acquire"
for jobs in 1 8; do
  read -r wall setup runs acquire < <(run "$jobs")
  read -r wall0 setup0 runs0 acquire0 < <(run "$jobs" --graph-only)
  awk -v j="$jobs" -v n="$TRACKS" -v w="$wall" -v w0="$wall0" -v s="$setup" -v r="$runs" -v a="$acquire" '
    BEGIN {
      share = w > 0 ? 100 * (w - w0) / w : 0
      if (share < 0) share = 0
      printf "%-5s %10.2f %12.2f %18.2f %13.1f%%  %.0f/%.0f/%.0f ms\n", j, n / w, w, n / w0, share, s * 1000, r * 1000, a * 1000
    }'
done
echo "module share: (batch time with the filter - the same batch without it) / batch time with it"
