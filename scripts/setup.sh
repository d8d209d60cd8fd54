# Sourced by run.sh and test.sh: installs what a fresh Debian machine lacks.
# ORLO_NEED_WINE=1 also brings the 32-bit Windows toolchain and Wine; ORLO_NEED_BENCH=1 what
# the benchmarks compare with, measure by and play (ffmpeg, loudgain for bench/formats_bench.py,
# GNU time for bench/length_bench.py, the game music of drascula-music for bench/host_bench.sh);
# ORLO_NEED_MUSIC=1 the real music of bench/lufs_bench.py.

ORLO_SETUP_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The project's version, as CMakeLists.txt sets it, for run.sh and test.sh --version.
orlo_version() {
  sed -n 's/^project(OrloMetadata VERSION \([0-9.]*\).*/\1/p' "$ORLO_SETUP_ROOT/CMakeLists.txt"
}

# A name the media library publishes, as its header MediaLibraryNames.h spells it (backslashes
# unescaped): orlo_media_name MEDIADB_LOCATION_KEY
orlo_media_name() {
  sed -n "s/^#define $1 L\"\(.*\)\"\$/\1/p" "$ORLO_SETUP_ROOT/platform/mediadb/MediaLibraryNames.h" | sed 's/\\\\/\\/g'
}

# The database folder the Wine prefix's registry names (WINEPREFIX): read it (empty when
# unset), set it to a Windows path, or remove it.
orlo_location_key() { echo "HKCU\\$(orlo_media_name MEDIADB_LOCATION_KEY)"; }
orlo_get_location() {
  local value
  value=$(orlo_media_name MEDIADB_LOCATION_VALUE)
  wine reg query "$(orlo_location_key)" /v "$value" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$value *REG_SZ *//p"
}
orlo_set_location() {
  wine reg add "$(orlo_location_key)" /v "$(orlo_media_name MEDIADB_LOCATION_VALUE)" /t REG_SZ /d "$1" /f >/dev/null 2>&1
}
orlo_clear_location() {
  wine reg delete "$(orlo_location_key)" /v "$(orlo_media_name MEDIADB_LOCATION_VALUE)" /f >/dev/null 2>&1
}

orlo_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The packages of those named that are not installed. One listing of dpkg's: a name is
# installed for the machine's architecture (or for all), or as NAME:ARCH for that one.
orlo_missing_packages() {
  dpkg-query -W -f='${Package} ${Architecture} ${Status}\n' 2>/dev/null |
    awk -v arch="$(dpkg --print-architecture)" -v want="$*" '
      $3 " " $4 " " $5 == "install ok installed" {
        have[$1 ":" $2] = 1
        if ($2 == arch || $2 == "all") have[$1] = 1
      }
      END { n = split(want, names, " "); for (i = 1; i <= n; i++) if (!(names[i] in have)) print names[i] }'
}

orlo_setup() {
  local native=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libbenchmark-dev
                libsndfile1-dev libflac-dev libebur128-dev nlohmann-json3-dev pkg-config python3
                libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libmpg123-dev libtag1-dev chromium)
  # Wine's DirectShow parsers and decoders are GStreamer's (base: Ogg, Vorbis, Opus, audio
  # conversion; good: WAV, FLAC, MP3 by mpg123; libav: AAC, ALAC, WMA, APE and the rest of
  # FFmpeg's decoders; bad and ugly: the MP4/ASF demuxers' companions and more parsers);
  # ffmpeg makes the compressed test tracks; wixl, msitools and zip make dist/release (unzip
  # reads it back).
  local win=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
             wine wine32:i386 gstreamer1.0-plugins-base:i386 gstreamer1.0-plugins-good:i386
             gstreamer1.0-libav:i386 gstreamer1.0-plugins-bad:i386 gstreamer1.0-plugins-ugly:i386 ffmpeg
             wixl msitools zip unzip)
  local want=("${native[@]}")
  if [ "${ORLO_NEED_BENCH:-0}" = 1 ]; then
    want+=(ffmpeg loudgain time drascula-music)
  fi
  # Real music for bench/lufs_bench.py: the soundtracks of six games.
  if [ "${ORLO_NEED_MUSIC:-0}" = 1 ]; then
    want+=(wesnoth-1.16-music drascula-music asc-music warzone2100-music singularity-music hyperrogue-music)
  fi
  if [ "${ORLO_NEED_WINE:-0}" = 1 ]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      echo "setup: adding the i386 architecture for Wine"
      orlo_sudo dpkg --add-architecture i386
      ORLO_APT_UPDATED=0
    fi
    want+=("${win[@]}")
  fi
  local missing
  missing=$(orlo_missing_packages "${want[@]}")
  if [ -n "$missing" ]; then
    echo "setup: installing $(echo $missing | tr '\n' ' ')"
    if [ "${ORLO_APT_UPDATED:-0}" != 1 ]; then
      orlo_sudo apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
      ORLO_APT_UPDATED=1
    fi
    # Another set-up may be installing at the same time: wait for its lock rather than fail.
    # shellcheck disable=SC2086
    orlo_sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q \
      --no-install-recommends $missing >/dev/null
  fi
}

# Configures and builds one build tree. orlo_build DIR [cmake args...]
# A tree is configured afresh whenever its options, the compilers named by CC and CXX or its
# toolchain file differ from those it was last configured with, so that a new -D option (or a
# toolchain's new flags) is never silently ignored. ORLO_JOBS sets the build's parallelism
# (default: every core); ORLO_BUILD_TARGETS builds only those targets. With ORLO_BUILD_CHECK=1
# nothing is configured or built: the status says whether the tree is up to date (0) or not.
orlo_build() {
  local dir=$1; shift
  local stamp=$dir/.orlo-configure
  local want a
  want=$(printf '%s\n' "CC=${CC:-}" "CXX=${CXX:-}" "$@")
  for a in "$@"; do
    case $a in -DCMAKE_TOOLCHAIN_FILE=*) want+=$'\n'$(sha1sum "${a#*=}") ;; esac
  done
  local configured=1
  [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] || configured=0
  if [ "${ORLO_BUILD_CHECK:-0}" = 1 ]; then
    # shellcheck disable=SC2086
    [ $configured = 1 ] && ninja -C "$dir" -n ${ORLO_BUILD_TARGETS:-} 2>/dev/null | grep -qx 'ninja: no work to do.'
    return
  fi
  if [ $configured = 0 ]; then
    rm -f "$stamp"
    # --fresh drops the old cache: an option left out now takes its default again.
    cmake --fresh -S . -B "$dir" -G Ninja "$@" >/dev/null || { echo "setup: configuring $dir failed" >&2; return 1; }
    printf '%s\n' "$want" > "$stamp"
  fi
  cmake --build "$dir" --parallel "${ORLO_JOBS:-$(nproc)}" ${ORLO_BUILD_TARGETS:+--target $ORLO_BUILD_TARGETS}
}

# The native tree, as test.sh, run.sh and the Windows end-to-end tests use it.
orlo_build_native() {
  orlo_build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

orlo_build_win() {
  # The host's end-to-end tests compare with orlo-level from the native tree.
  orlo_build build/win32 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DORLO_NATIVE_BUILD_DIR="$PWD/build/native" "$@"
}

# The environment of a headless Wine in the prefix DIR. orlo_wine_env DIR
# GStreamer's own warnings (a missing decoder's CRITICAL lines) only when GST_DEBUG asks for them.
orlo_wine_env() {
  export WINEPREFIX=$1
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export DISPLAY=
  export GST_DEBUG=${GST_DEBUG:-0}
}

# A headless Wine prefix, made when DIR holds none yet. orlo_wine_prefix DIR
orlo_wine_prefix() {
  orlo_wine_env "$1"
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
}

# A copy of the Wine prefix SRC (no wineserver running in it) at DST, a new folder. The system
# DLLs are only read: hard links, where the file system allows, spare copying half a gigabyte.
# Everything else (registry, users' folders) is copied. orlo_copy_prefix SRC DST
orlo_copy_prefix() {
  local src=$1 dst=$2 entry
  mkdir -p "$dst/drive_c/windows" || return 1
  for entry in "$src"/* "$src"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    [ "${entry##*/}" = drive_c ] && continue
    cp -a "$entry" "$dst/" || return 1
  done
  for entry in "$src"/drive_c/*; do
    [ "${entry##*/}" = windows ] && continue
    cp -a "$entry" "$dst/drive_c/" || return 1
  done
  for entry in "$src"/drive_c/windows/*; do
    case ${entry##*/} in
      system32 | syswow64)
        cp -al "$entry" "$dst/drive_c/windows/" 2>/dev/null ||
          { rm -rf "$dst/drive_c/windows/${entry##*/}"; cp -a "$entry" "$dst/drive_c/windows/"; } ;;
      *) cp -a "$entry" "$dst/drive_c/windows/" ;;
    esac || return 1
  done
}

# No sound driver for the processes started from here on: nothing of the host plays to a sound
# card, and probing for one prints ALSA's complaints on every start. Per process, not in the
# prefix: Wine's filter mapper (IAMFilterData::ParseFilterData) crashes in a prefix with no driver.
orlo_no_sound_driver() {
  case ",${WINEDLLOVERRIDES:-}," in *winealsa.drv=d*) return 0 ;; esac
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winealsa.drv=d"
}
