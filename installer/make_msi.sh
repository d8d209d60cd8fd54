#!/usr/bin/env bash
# Builds the plug-in's Windows Installer package from OrloMetadata.wxs with msitools' wixl.
#   make_msi.sh OUT.msi VERSION PRODUCT_NAME MANUFACTURER MODULE_DIR SETUP_DLL
# MODULE_DIR holds MetaOrlo.ax and MetaOrlou.RSB; SETUP_DLL is OrloSetup.dll.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: make_msi.sh OUT.msi VERSION PRODUCT_NAME MANUFACTURER MODULE_DIR SETUP_DLL" >&2; exit 2; }
out=$(realpath -m "$1") version=$2 name=$3 maker=$4 modules=$5 setup=$6
wxs=$(cd "$(dirname "$0")" && pwd)/OrloMetadata.wxs

# wixl finds a file by its name below the folder it runs in (no absolute paths): a stage.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$modules/MetaOrlo.ax" "$modules/MetaOrlou.RSB" "$setup" "$stage/"
rm -f "$out"
(cd "$stage" && wixl -a x86 -o "$out" -D Version="$version" -D ProductName="$name" -D Manufacturer="$maker" "$wxs")

# wixl has no rollback actions: it writes Execute="rollback" as an immediate DLL action. Their
# type is set here: a DLL from the Binary table (1), run from the script (0x400) on rollback
# only (0x100), in the system's context (0x800), its result ignored (0x40).
rollback_type=$((0x1 | 0x400 | 0x100 | 0x800 | 0x40))
msibuild "$out" -q "UPDATE \`CustomAction\` SET \`Type\` = $rollback_type WHERE \`Action\` = 'RegisterModuleRollback' OR \`Action\` = 'UnregisterModuleRollback'"
# wixl drops IncludeMaximum: the same version built again (another product code) must count as
# one to replace, the minimum (0x100) and the maximum (0x200) included. The attributes are part
# of the row's key: the row is written anew.
upgrade_code=$(msiinfo export "$out" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p')
msibuild "$out" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'ORLO_OLDERFOUND'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '0.0.0', '$version', $((0x100 | 0x200)), 'ORLO_OLDERFOUND')"
# MEDIALIBRARYDIR given on the command line must reach the elevated part of a per-machine install
# (wixl writes no Secure attribute).
msibuild "$out" -q "UPDATE \`Property\` SET \`Value\` = 'MEDIALIBRARYDIR;ORLO_OLDERFOUND;ORLO_NEWERFOUND' WHERE \`Property\` = 'SecureCustomProperties'"
