#!/usr/bin/env bash
# The installer package under Wine, one case a run (each in a fresh prefix, through wine-test.sh).
#   msi.sh CASE PACKAGE.msi DIST_DIR SETUP_DLL FAILING_MVINTRFU_DIR MAPPER_PROBE
# CASE: nolib (no MVIntrfu.dll anywhere), install (the stand-ins as the media library, the host
# at work, uninstall), rollback (a failing registration), upgrade (from a lower version built
# here, and the same version built again), repair (the same package again over a damaged
# install, then an uninstall with the media library gone), manual (the zip, as INSTALL.txt says).
. "$(cd "$(dirname "$0")" && pwd)/../host/lib.sh"
[ $# -eq 6 ] || { echo "usage: msi.sh CASE PACKAGE.msi DIST_DIR SETUP_DLL FAILING_MVINTRFU_DIR MAPPER_PROBE" >&2; exit 2; }
case_name=$1 MSI=$2 DIST=$3 SETUP_DLL=$4 FAILING=$5 PROBE=$6
here=$(cd "$(dirname "$0")/../host" && pwd)  # make_wav.py, for gen
installer=$(cd "$(dirname "$0")" && pwd)
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix to run in}"
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}" DISPLAY=
orlo_no_sound_driver
# Nothing of ours on the DLL search path but what a case puts there.
unset WINEPATH

WORK=$(mktemp -d /tmp/orlo-msi-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
DRIVE=$WINEPREFIX/drive_c
LIBDIR_W='C:\Media Library'
LIBDIR=$DRIVE/Media\ Library
TARGET_W='C:\Program Files\Orlo Metadata'
TARGET=$DRIVE/Program\ Files/Orlo\ Metadata
MODULE_W="$TARGET_W\\MetaOrlo.ax"
CLSID='{8BA27C29-4DDC-4DFB-A686-26CE857CD41A}'
CLASS_KEY="HKCR\\CLSID\\$CLSID"
CATEGORY_KEY="HKLM\\Software\\Morvanta Tech\\Plug-ins\\$(orlo_media_name MEDIALIB_ACQUIRER_CATEGORY)\\$CLSID"
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
package_property() { msiinfo export "$MSI" Property | tr -d '\r' | sed -n "s/^$1\t//p"; }
PRODUCT_NAME=$(package_property ProductName)
MAKER=$(package_property Manufacturer)
MAKE_MSI=$installer/../../../installer/make_msi.sh

# msiexec [ARGS...]: the package with a verbose log in $WORK/msi.log (the last run's); its status.
msiexec() {
  wine msiexec "$@" /qn /l*v "$(winpath "$WORK/msi.log")"
}
install() { msiexec /i "$(winpath "${1:-$MSI}")" ${2:+"MEDIALIBRARYDIR=$2"}; }
uninstall() { msiexec /x "$(winpath "${1:-$MSI}")"; }

# The value of a registry value (default: the key's default), or nothing.
reg_value() {
  local which=(/ve)
  [ -z "${2:-}" ] || which=(/v "$2")
  wine reg query "$1" "${which[@]}" 2>/dev/null | tr -d '\r' | sed -n 's/^ *[^ ]*  *REG_[A-Z_]*  *//p' | head -n 1
}

# The media library as its own installer leaves it: its folder with the stand-ins (or the
# failing build of MVIntrfu.dll), its plug-ins key, its database component registered, the
# database folder. media_library [MVINTRFU_DIR]
media_library() {
  mkdir -p "$LIBDIR" "$WORK/db"
  cp "${1:-$DIST}/MVIntrfu.dll" "$DIST/MediaDatabase.dll" "$DIST/orlo-host.exe" "$LIBDIR/"
  wine reg add 'HKLM\Software\Morvanta Tech\Plug-ins' /f >/dev/null 2>&1
  wine regsvr32 /s "$LIBDIR_W\\MediaDatabase.dll" || fail "cannot register the media library's database component"
  orlo_set_location "$(winpath "$WORK/db")"
}

# snapshot NAME: the registry and the files of the prefix's drive C, to compare with another.
snapshot() {
  wine reg export HKLM "$(winpath "$WORK/$1-hklm.reg")" /y >/dev/null 2>&1 || fail "cannot export HKLM"
  wine reg export HKCU "$(winpath "$WORK/$1-hkcu.reg")" /y >/dev/null 2>&1 || fail "cannot export HKCU"
  # Windows Installer's cache folder is its own, made at its first run; what it holds counts.
  (cd "$DRIVE" && find . -path ./windows/temp -prune -o -path ./windows/Installer -type d -o -print | sort) \
    > "$WORK/$1-files.txt"
}
# same_as NAME: the prefix holds what the snapshot NAME held (the differences are printed).
same_as() {
  snapshot now
  local d
  d=$(python3 "$installer/regdiff.py" "$WORK/$1-hklm.reg" "$WORK/now-hklm.reg"
      python3 "$installer/regdiff.py" "$WORK/$1-hkcu.reg" "$WORK/now-hkcu.reg"
      diff "$WORK/$1-files.txt" "$WORK/now-files.txt" | sed -n 's/^[<>] /file /p')
  [ -z "$d" ] && return 0
  echo "$d" | head -n 40
  return 1
}

# installed [MODULE_FILE]: the module installed, registered as the media library and DirectShow see it.
installed() {
  expect "the module is installed" cmp -s "${1:-$DIST/MetaOrlo.ax}" "$TARGET/MetaOrlo.ax"
  expect "only the module and its strings are installed" \
    [ "$(cd "$TARGET" && ls -A | tr '\n' ' ')" = "MetaOrlo.ax MetaOrlou.RSB " ]
  expect "the class's server is the installed module" [ "$(reg_value "$CLASS_KEY\\InprocServer32")" = "$MODULE_W" ]
  expect "the plug-in category lists the installed module" [ "$(reg_value "$CATEGORY_KEY" Module)" = "$MODULE_W" ]
  expect "the filter mapper finds the filter" [ "$(wine "$PROBE" | tr -d '\r')" = 1 ]
}
# products: how many products of this name the installed programs list, and their versions.
products() {
  local key n=0 versions=""
  while read -r key; do
    [ "$(reg_value "$key" DisplayName)" = "$PRODUCT_NAME" ] || continue
    n=$((n + 1)) versions+=" $(reg_value "$key" DisplayVersion)"
  done < <(wine reg query "$UNINSTALL_KEY" 2>/dev/null | tr -d '\r' | grep -i '^HKEY.*\\Uninstall\\.')
  echo "$n$versions"
}
log_has() { grep -qF -- "$1" "$WORK/msi.log"; }
nothing_installed() {
  expect "nothing under Program Files" [ ! -e "$TARGET" ]
  refute "no class key" reg_query "$CLASS_KEY"
  refute "no plug-in category entry" reg_query "$CATEGORY_KEY"
  expect "no product installed" [ "$(products)" = 0 ]
}

case $case_name in
nolib)
  echo "== no MVIntrfu.dll anywhere"
  expect "no MVIntrfu.dll in the prefix" [ -z "$(find "$DRIVE" -iname mvintrfu.dll)" ]
  snapshot before
  install
  status=$?
  expect "the install fails (status $status)" [ $status -ne 0 ]
  expect "the log names MVIntrfu.dll and MEDIALIBRARYDIR" grep -q "MVIntrfu.dll was not found: MEDIALIBRARYDIR is not set" "$WORK/msi.log"
  nothing_installed
  expect "the registry and the files as before" same_as before

  echo "== MEDIALIBRARYDIR names a folder without it"
  mkdir -p "$DRIVE/Elsewhere"
  install "$MSI" 'C:\Elsewhere'
  status=$?
  expect "the install fails (status $status)" [ $status -ne 0 ]
  expect "the log names the folder and the property" log_has 'it is not in C:\Elsewhere (MEDIALIBRARYDIR)'
  nothing_installed
  ;;

install)
  echo "== the stand-ins as the media library, MEDIALIBRARYDIR set"
  media_library
  snapshot before
  expect "the install succeeds" install "$MSI" "$LIBDIR_W"
  expect "the log names the library found" log_has "MVIntrfu.dll: $LIBDIR_W\\MVIntrfu.dll (from MEDIALIBRARYDIR)"
  installed
  expect "one product installed" [ "$(products | cut -d' ' -f1)" = 1 ]

  echo "== the media library's host acquires through the installed module"
  gen "$WORK/tone.wav" 44100 2 16 $((44100 * 3))
  WINEDEBUG=+loaddll wine "$LIBDIR_W\\orlo-host.exe" acquire "$(winpath "$WORK/tone.wav")" > "$WORK/acquire.txt" 2> "$WORK/loaddll.txt"
  status=$?
  cat "$WORK/acquire.txt"
  expect "acquire succeeds" [ $status -eq 0 ]
  expect "a profile is stored" grep -q 'tone.wav: stored as ' "$WORK/acquire.txt"
  # Wine's trace doubles each backslash.
  expect "the installed module did it" grep -qiE 'program files\\+orlo metadata\\+metaorlo\.ax' "$WORK/loaddll.txt"
  expect "with the media library's MVIntrfu.dll" grep -qiE 'media library\\+mvintrfu\.dll' "$WORK/loaddll.txt"
  wine "$LIBDIR_W\\orlo-host.exe" show "$(winpath "$WORK/tone.wav")" > "$WORK/show.txt" 2>&1
  expect "the database holds it" grep -q 'valid *1' "$WORK/show.txt"

  echo "== uninstall"
  expect "the uninstall succeeds" uninstall
  expect "the log shows the module unregistered" log_has "calling DllUnregisterServer of $MODULE_W"
  nothing_installed
  expect "every key and file the install added is gone" same_as before
  ;;

rollback)
  echo "== a media library whose MVRegisterServer fails"
  media_library "$FAILING"
  snapshot before
  install "$MSI" "$LIBDIR_W"
  status=$?
  expect "the install fails (status $status)" [ $status -ne 0 ]
  expect "the log says why" log_has "does not list $CLSID (MVRegisterServer of MVIntrfu.dll failed)"
  nothing_installed
  expect "rolled back: the registry and the files as before" same_as before
  ;;

upgrade)
  echo "== a lower version first"
  media_library
  snapshot before
  old=$WORK/old
  mkdir -p "$old"
  # Another file than the new module (bytes after its end change nothing that loads).
  cp "$DIST/MetaOrlo.ax" "$DIST/MetaOrlou.RSB" "$old/" && printf 'an older build' >> "$old/MetaOrlo.ax"
  expect "the lower version is built" bash "$MAKE_MSI" "$WORK/old.msi" 0.9.0.0 "$PRODUCT_NAME" "$MAKER" "$old" "$SETUP_DLL"
  expect "the lower version installs" install "$WORK/old.msi" "$LIBDIR_W"
  installed "$old/MetaOrlo.ax"
  expect "it is listed" [ "$(products)" = "1 0.9.0.0" ]

  echo "== the new version over it"
  expect "the upgrade succeeds" install "$MSI" "$LIBDIR_W"
  installed
  version=$(package_property ProductVersion)
  expect "one product, the new version" [ "$(products)" = "1 $version" ]
  install "$WORK/old.msi" "$LIBDIR_W"
  status=$?
  expect "the lower version does not go over it (status $status)" [ $status -ne 0 ]
  # Wine's installer logs no launch condition's message: the newer product it found, then.
  expect "the log names the newer product found" grep -q 'ORLO_NEWERFOUND = {' "$WORK/msi.log"
  installed

  echo "== the same version built again over it"
  expect "it is built" bash "$MAKE_MSI" "$WORK/again.msi" "$version" "$PRODUCT_NAME" "$MAKER" "$DIST" "$SETUP_DLL"
  expect "it installs" install "$WORK/again.msi" "$LIBDIR_W"
  installed
  expect "it replaced the other: one product" [ "$(products)" = "1 $version" ]
  expect "uninstall succeeds" uninstall "$WORK/again.msi"
  expect "nothing of any of them is left" same_as before
  ;;

repair)
  echo "== the same package again over a damaged install"
  media_library
  expect "the install succeeds" install "$MSI" "$LIBDIR_W"
  rm -f "$TARGET/MetaOrlo.ax"
  wine reg delete "$CLASS_KEY" /f >/dev/null 2>&1
  wine reg delete "$CATEGORY_KEY" /f >/dev/null 2>&1
  # No MEDIALIBRARYDIR this time: the install stored where the library is.
  expect "running it again succeeds" install "$MSI"
  expect "the log names the folder the installation used" log_has "(the folder the installation used)"
  installed
  expect "one product" [ "$(products | cut -d' ' -f1)" = 1 ]

  echo "== uninstall after the media library is gone"
  rm -f "$LIBDIR/MVIntrfu.dll"
  expect "the uninstall succeeds" uninstall
  expect "the log says it could not unregister" log_has "The plug-in is removed without being unregistered."
  expect "the files are gone" [ ! -e "$TARGET" ]
  expect "no product installed" [ "$(products)" = 0 ]
  ;;

manual)
  echo "== the zip's manual install, as INSTALL.txt tells it"
  media_library
  snapshot before
  manual=$DRIVE/Orlo\ Manual
  mkdir -p "$manual"
  expect "the zip unpacks" unzip -q "${MSI%.msi}.zip" -d "$manual"
  module_w='C:\Orlo Manual\MetaOrlo.ax'
  # regsvr32 run in the media library's folder, so that the module finds its MVIntrfu.dll.
  expect "regsvr32 registers it" bash -c 'cd "$1" && wine regsvr32 /s "$2"' - "$LIBDIR" "$module_w"
  expect "the class's server is the module" [ "$(reg_value "$CLASS_KEY\\InprocServer32")" = "$module_w" ]
  expect "the plug-in category lists it" [ "$(reg_value "$CATEGORY_KEY" Module)" = "$module_w" ]
  expect "regsvr32 /u unregisters it" bash -c 'cd "$1" && wine regsvr32 /s /u "$2"' - "$LIBDIR" "$module_w"
  rm -rf "$manual"
  expect "nothing is left" same_as before
  ;;

*) echo "msi.sh: unknown case $case_name" >&2; exit 2 ;;
esac
finish
