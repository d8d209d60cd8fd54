#!/usr/bin/env bash
# CMake's emulator for a Windows program that it runs itself (a test whose command is a target),
# under Wine in the prefix $WINEPREFIX names. No test here uses it: each runs through
# scripts/wine-test.sh, in a copy of the prefix of its own.
set -u
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
