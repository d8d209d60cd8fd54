#!/usr/bin/env bash
# What dist/release ships, read with msitools and unzip: the package's files, its custom
# actions, its product facts against the module's version resource, and the zip.
#   package.sh RELEASE_DIR PACKAGE.msi PACKAGE.zip ORLOVERSION_H
. "$(cd "$(dirname "$0")" && pwd)/../host/lib.sh"
[ $# -eq 4 ] || { echo "usage: package.sh RELEASE_DIR PACKAGE.msi PACKAGE.zip ORLOVERSION_H" >&2; exit 2; }
release=$1 msi=$2 zip=$3 version_h=$4
table() { msiinfo export "$msi" "$1" | tr -d '\r' | tail -n +4; }
column() { table "$1" | cut -f"$2" | sort | tr '\n' ' '; }
property() { table Property | sed -n "s/^$1\t//p"; }
resource() { sed -n "s/^#define $1 \"\(.*\)\"\$/\1/p" "$version_h"; }

echo "== the release folder"
expect "it holds the package and the zip only" \
  [ "$(cd "$release" && ls -A | tr '\n' ' ')" = "$(basename "$msi") $(basename "$zip") " ]
expect "the package is named by the project's version" \
  [ "$(basename "$msi")" = "OrloMetadata-$(resource ORLO_PRODUCT_VERSION_TEXT | sed 's/\.0$//').msi" ]

echo "== the package"
expect "its File table holds the module and its strings" [ "$(column File 3)" = "MetaOrlo.ax MetaOrlou.RSB " ]
expect "its Binary table holds only the custom actions" [ "$(column Binary 1)" = "OrloSetup " ]
expect "what it installs: the two, in Program Files\\Orlo Metadata" \
  [ "$(msiextract -l "$msi" 2>/dev/null | sort | tr '\n' ' ')" = "Program Files/Orlo Metadata/MetaOrlo.ax Program Files/Orlo Metadata/MetaOrlou.RSB " ]
expect "product name as the version resource" [ "$(property ProductName)" = "$(resource ORLO_PRODUCT_NAME)" ]
expect "version as the version resource" [ "$(property ProductVersion)" = "$(resource ORLO_PRODUCT_VERSION_TEXT)" ]
expect "maker as the version resource" [ "$(property Manufacturer)" = "$(resource ORLO_COMPANY_NAME)" ]
expect "installed per machine" [ "$(property ALLUSERS)" = 1 ]
expect "MEDIALIBRARYDIR reaches the elevated install" grep -qw MEDIALIBRARYDIR <<< "$(property SecureCustomProperties)"
expect "a 32-bit package" grep -q 'Template: Intel;' <(msiinfo suminfo "$msi")
# Type bits: 1 a DLL from the Binary table, 0x400 from the script, 0x100 on rollback only, 0x800
# in the system's context, 0x40 its result ignored.
type_of() { table CustomAction | awk -F'\t' -v a="$1" '$1 == a { print $2 }'; }
for a in RegisterModule UnregisterModule; do
  expect "$a is deferred, in the system's context" [ "$(type_of $a)" = $((0x1 | 0x400 | 0x800)) ]
  expect "${a}Rollback runs on rollback only" [ "$(type_of ${a}Rollback)" = $((0x1 | 0x500 | 0x800 | 0x40)) ]
done

upgrade_of() { table Upgrade | awk -F'\t' -v p="$1" '$7 == p { print $2 "|" $3 "|" $5 }'; }
expect "every version up to this one, both ends included, is replaced" \
  [ "$(upgrade_of ORLO_OLDERFOUND)" = "0.0.0|$(property ProductVersion)|$((0x100 | 0x200))" ]
expect "a higher one is only detected" [ "$(upgrade_of ORLO_NEWERFOUND)" = "$(property ProductVersion)||2" ]

echo "== the zip"
expect "it holds the module, its strings and the manual install" \
  [ "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" = "INSTALL.txt MetaOrlo.ax MetaOrlou.RSB " ]
expect "the manual install names regsvr32 and MVIntrfu.dll" \
  bash -c "unzip -p '$zip' INSTALL.txt | grep -q regsvr32 && unzip -p '$zip' INSTALL.txt | grep -q MVIntrfu.dll"
finish
