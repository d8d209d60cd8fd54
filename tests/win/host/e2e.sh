#!/usr/bin/env bash
# orlo-host end to end under Wine, from dist/win32: registration by regsvr32 and by the host,
# a batch of WAVs acquired and read back as orlo-level predicts, re-acquisition, unregistration.
# e2e.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"

CLSID='{8BA27C29-4DDC-4DFB-A686-26CE857CD41A}'
CLASS_KEY="HKCR\\CLSID\\$CLSID"
CATEGORY_KEY="HKLM\\Software\\Morvanta Tech\\Plug-ins\\CATEGORY_MetaDataAcquirer_Unicode\\$CLSID"

echo "== regsvr32"
expect "regsvr32 registers MetaOrlo.ax" wine regsvr32 /s "$DISTW\\MetaOrlo.ax"
expect "class key with its server" reg_query "$CLASS_KEY\\InprocServer32" /v ThreadingModel
expect "plug-in category entry" reg_query "$CATEGORY_KEY"
expect "regsvr32 /u unregisters MetaOrlo.ax" wine regsvr32 /s /u "$DISTW\\MetaOrlo.ax"
refute "class key gone" reg_query "$CLASS_KEY"
refute "plug-in category entry gone" reg_query "$CATEGORY_KEY"

echo "== orlo-host register"
host register "$DIST" > "$WORK/register.txt" 2>&1
status=$?
cat "$WORK/register.txt"
expect "register succeeds" [ $status -eq 0 ]
expect "both modules registered" [ "$(grep -c ': DllRegisterServer 0x00000000' "$WORK/register.txt")" -eq 2 ]

echo "== a batch of tracks"
in=$WORK/in
mkdir -p "$in"
gen "$in/pcm16_stereo_44k.wav" 44100 2 16 $((44100 * 73 / 10))   # 7.3 s: blocks past the stated length too
gen "$in/pcm16_mono_22k.wav" 22050 1 16 $((22050 * 5)) --level -12
gen "$in/pcm8_stereo_11k.wav" 11025 2 8 $((11025 * 13 / 2)) --level -1
gen "$in/pcm8_mono_8k.wav" 8000 1 8 $((8000 * 9)) --level -20
gen "$in/pcm16_mono_96k.wav" 96000 1 16 $((96000 * 2))           # outside the valid rates
gen "$in/silent.wav" 44100 2 16 $((44100 * 3)) --signal silence
gen "$in/short.wav" 44100 2 16 700                                # less than a block
gen "$in/truncated.wav" 44100 2 16 $((44100 * 3)) --truncate $((44100 * 4 * 2))  # 2 s of a stated 3
gen "$in/deep24.wav" 44100 2 24 44100
good=(pcm16_stereo_44k pcm16_mono_22k pcm8_stereo_11k pcm8_mono_8k pcm16_mono_96k silent)

host acquire "$in"/*.wav --jobs 3 --apartment sta > "$WORK/acquire.txt" 2>&1
status=$?
cat "$WORK/acquire.txt"
expect "the batch reports its failures" [ $status -eq 1 ]
expect "progress on every file" [ "$(grep -c '^\[[1-9]/9\] ' "$WORK/acquire.txt")" -eq 9 ]
for name in "${good[@]}"; do
  expect "$name stored" grep -q "\\\\$name.wav: stored as " "$WORK/acquire.txt"
done
# Under a second nothing is measured, and the acquirer stores nothing rather than an empty profile.
expect "short track refused as unmeasured" \
  grep -q '\\short.wav: FAILED: Acquire stored nothing (shorter than one second, not measured)' "$WORK/acquire.txt"
host show "$in/short.wav" > /dev/null 2>&1
expect "nothing stored for the short track" [ $? -eq 1 ]
expect "truncated measured as far as it goes, with the length note" \
  grep -q '\\truncated.wav: stored as .*(the header declares 3.0 s, 2.0 s decoded: measured what decodes)$' "$WORK/acquire.txt"
# The platform's graph converts 24-bit PCM to 16-bit for the filter.
expect "24-bit stored through the platform's converter" grep -q '\\deep24.wav: stored as .*valid 1' "$WORK/acquire.txt"

echo "== stored profiles against orlo-level"
files=()
for name in "${good[@]}"; do files+=("$in/$name.wav"); done
predict "$WORK/expected.jsonl" "${files[@]}"
cat "$WORK/buffers.txt"
expect "orlo-level measures the batch" [ "$(wc -l < "$WORK/expected.jsonl")" -eq ${#good[@]} ]
# show finds a file's track under its full path, the default key.
host show --json "${files[@]}" > "$WORK/actual.jsonl"
expect "show reads every track back" [ $? -eq 0 ]
expect "every profile as predicted" python3 "$here/check_profiles.py" "$WORK/expected.jsonl" "$WORK/actual.jsonl" --count ${#good[@]}
expect "keys are the full paths" grep -qF "\"key\":\"$(winpath "$in/silent.wav" | sed 's/\\/\\\\/g')\"" "$WORK/actual.jsonl"
host show "$in/pcm16_stereo_44k.wav" > "$WORK/show.txt"
expect "show prints a bar chart" grep -qE '^ +[0-9]+ +-[0-9]+ dB +255 #+$' "$WORK/show.txt"

echo "== unknown key"
host show "no such track" > /dev/null 2> "$WORK/unknown.txt"
expect "unknown key fails" [ $? -eq 1 ]
expect "unknown key named" grep -q 'no track with the key "no such track"' "$WORK/unknown.txt"

echo "== acquiring again replaces profile and date"
acquired() { python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["acquired"])'; }
host acquire --key "e2e replace" "$in/pcm16_mono_22k.wav" > /dev/null
host show --json "e2e replace" > "$WORK/first.jsonl"
expect "first profile stored" python3 "$here/check_profiles.py" "$WORK/expected.jsonl" "$WORK/first.jsonl" --as pcm16_mono_22k.wav
sleep 2   # the stored date counts whole seconds
host acquire --key "e2e replace" "$in/pcm8_stereo_11k.wav" > /dev/null
host show --json "e2e replace" > "$WORK/second.jsonl"
expect "second profile replaces the first" python3 "$here/check_profiles.py" "$WORK/expected.jsonl" "$WORK/second.jsonl" --as pcm8_stereo_11k.wav
first=$(acquired < "$WORK/first.jsonl")
second=$(acquired < "$WORK/second.jsonl")
expect "the date moves on ($first -> $second)" [ "$second" \> "$first" ]
host acquire --key k "$in/silent.wav" "$in/short.wav" > /dev/null 2>&1
expect "--key takes a single file only" [ $? -eq 2 ]
for bad in "--jobs 0:1..64" "--jobs 65:1..64" "--timeout 86401:1..86400" "--step-timeout x:1..86400"; do
  option=${bad%% *} value=${bad#* }
  value=${value%%:*}
  host acquire "$option" "$value" "$in/silent.wav" > /dev/null 2> "$WORK/usage.txt"
  status=$?
  expect "bad $option $value: a usage error (status $status)" [ $status -eq 2 ]
  expect "bad $option $value: the range it must be in" grep -qF "bad $option: $value (${bad#*:})" "$WORK/usage.txt"
done

echo "== orlo-host unregister"
host unregister "$DIST"
expect "unregister succeeds" [ $? -eq 0 ]
host acquire "$in/silent.wav" > /dev/null 2> "$WORK/gone.txt"
expect "no acquirer once unregistered" grep -q 'no level acquirer in CATEGORY_MetaDataAcquirer_Unicode' "$WORK/gone.txt"
finish
