#!/usr/bin/env bash
# Every shipped module is stripped, and a crash in it can still be read: its debug data lies in
# .debug/ beside it, and addr2line, given only the shipped file, finds a function's source line
# through the debug link.
#   debug_link.sh DIST_DIR BINUTILS_PREFIX
set -u
dist=$1 tools=$2
status=0
fail() { echo "FAILED: $*"; status=1; }

# module  a function of its own in it
while read -r module symbol; do
  shipped=$dist/$module debug=$dist/.debug/$module.debug
  sections=$("${tools}objdump" -h "$shipped") || { fail "$module: cannot be read"; continue; }
  grep -q ' \.gnu_debuglink ' <<< "$sections" || fail "$module: no debug link"
  grep -q ' \.debug_' <<< "$sections" && fail "$module: ships its debug data"
  [ -f "$debug" ] || { fail "$module: $debug is missing"; continue; }
  address=$("${tools}nm" "$debug" | awk -v s="$symbol" '$3 == s { print "0x" $1; exit }')
  [ -n "$address" ] || { fail "$module: $symbol not in $debug"; continue; }
  where=$("${tools}addr2line" -e "$shipped" "$address")
  [[ $where =~ \.cpp:[0-9]+ ]] || fail "$module: $symbol at $address resolves to '$where'"
  echo "$module: $symbol at $address is $where"
done <<'LIST'
MetaOrlo.ax _DllGetClassObject@12
MediaDatabase.dll _DllGetClassObject@12
MVIntrfu.dll _MVCreateInstance@20
orlo-host.exe _wmain
LIST
exit $status
