#!/usr/bin/env bash
# Makes the fuzz targets' seed corpora in OUT/<target>/: short files of every format each target
# reads, encoded by ffmpeg from generated signals (a second or so at low rates, 1 to 40 KB, so
# that runs stay fast and still reach the engine, which measures tracks of a second or more).
set -euo pipefail
out=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -rf "$out"
mkdir -p "$out"/{mp3,flac,ffmpeg,mp4,analysis,ogg,tracks,wav_header}

enc() { # enc NAME SECONDS RATE CHANNELS ffmpeg-output-options...: a tone with a little noise
  local name=$1 seconds=$2 rate=$3 channels=$4 layout; shift 4
  case $channels in 1) layout=mono ;; 2) layout=stereo ;; *) layout=5.1 ;; esac
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=$seconds" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.002:sample_rate=$rate:duration=$seconds" \
    -filter_complex "amix=inputs=2,aformat=channel_layouts=$layout" \
    "$@" "$tmp/$name"
}

# MP3 with the encoder's info frame, as LAME and FFmpeg write it (the frame scan's input).
enc stereo44.mp3 1.2 44100 2 -c:a libmp3lame -b:a 32k
enc vbr32.mp3 1.2 32000 2 -c:a libmp3lame -q:a 9
enc mono22.mp3 1.5 22050 1 -c:a libmp3lame -b:a 8k
enc mono8.mp3 1.5 8000 1 -c:a libmp3lame -b:a 8k
enc crc48.mp3 0.6 48000 2 -c:a libmp3lame -b:a 32k -write_xing 1
enc plain.mp3 1.2 44100 2 -c:a libmp3lame -b:a 32k -write_xing 0
cp "$tmp"/{stereo44,vbr32,mono22,mono8,crc48}.mp3 "$out/mp3/"
# A stream whose channels change: frames of a mono file after a stereo one's.
cat "$tmp/stereo44.mp3" "$tmp/mono22.mp3" > "$out/mp3/changes.mp3"

# FLAC: 16, 24 and 8-bit, mono and stereo, small frames.
enc s16.flac 1.2 8000 2 -c:a flac -frame_size 1152
enc s24.flac 1.2 8000 1 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 -frame_size 576
enc small.flac 1.1 11025 1 -c:a flac -frame_size 256 -compression_level 0
enc s16_44.flac 0.3 44100 2 -c:a flac
cp "$tmp"/*.flac "$out/flac/"

# What FFmpeg's libraries read: MP4 sample tables (AAC, ALAC), Ogg, ADTS, MP3 without the tag.
enc aac.m4a 1.2 8000 1 -c:a aac -b:a 12k
enc aac44.m4a 0.4 44100 2 -c:a aac -b:a 24k
enc alac.m4a 1.1 8000 1 -c:a alac
enc frag.m4a 1.1 8000 1 -c:a aac -b:a 12k -movflags frag_keyframe+empty_moov
enc vorbis.ogg 1.2 8000 1 -c:a libvorbis -q:a 0
enc opus.opus 1.2 8000 1 -c:a libopus -b:a 6k
enc adts.aac 1.2 8000 1 -c:a aac -b:a 12k -f adts
# The Ogg pages' reader: pages of a tenth of a second, so that a second holds many; SILK and
# CELT; two streams one after the other.
enc pages.ogg 1.5 8000 1 -c:a libvorbis -q:a 0 -page_duration 100000
enc pages.opus 1.5 8000 1 -c:a libopus -b:a 6k -page_duration 100000
enc celt.opus 0.8 48000 2 -c:a libopus -b:a 32k -application lowdelay -page_duration 100000
cp "$tmp"/{pages,vorbis}.ogg "$tmp"/{pages,celt,opus}.opus "$out/ogg/"
cat "$tmp/pages.ogg" "$tmp/celt.opus" > "$out/ogg/chained.ogg"
cp "$tmp"/{aac,aac44,alac,frag}.m4a "$tmp"/vorbis.ogg "$tmp"/opus.opus "$tmp"/adts.aac "$tmp"/plain.mp3 \
   "$out/mp3/changes.mp3" "$tmp/mono22.mp3" "$out/ffmpeg/"

# MP4's own sample table: moov first or last, chunks between a video track's, no edit list.
enc first.m4a 0.6 8000 2 -c:a aac -b:a 16k -movflags +faststart
enc video.mp4 0.5 8000 1 -f lavfi -i color=c=black:s=16x16:d=0.5 -c:v mpeg4 -c:a alac
enc noedit.m4a 0.5 8000 1 -c:a alac -use_editlist 0
cp "$tmp"/{aac,alac,frag,first,noedit}.m4a "$tmp/video.mp4" "$out/mp4/"

# PCM containers for libsndfile and the host's header verdict (24-bit and six channels in
# WAVE_FORMAT_EXTENSIBLE headers, as FFmpeg writes them).
enc pcm16.wav 1.1 8000 1 -c:a pcm_s16le
enc pcm8.wav 1.1 8000 2 -c:a pcm_u8
enc pcm24.wav 1.1 8000 1 -c:a pcm_s24le
enc float.wav 0.3 8000 1 -c:a pcm_f32le
enc aiff.aiff 1.1 8000 1 -c:a pcm_s16be
enc au.au 1.1 8000 1 -c:a pcm_s16be
enc six.wav 0.05 8000 6 -c:a pcm_s16le

# The whole analysis: one of each.
cp "$tmp"/{pcm16,pcm8,pcm24}.wav "$tmp"/aiff.aiff "$tmp"/au.au "$tmp"/s16.flac "$tmp"/s24.flac \
   "$tmp"/stereo44.mp3 "$tmp"/mono8.mp3 "$tmp"/aac.m4a "$tmp"/alac.m4a "$tmp"/vorbis.ogg "$tmp"/opus.opus \
   "$out/analysis/"

# The host's verdict: an 8-byte file-size field (0: the bytes given), then a header and a little data.
for f in "$tmp"/*.wav; do
  { head -c 8 /dev/zero; head -c 256 "$f"; } > "$out/wav_header/$(basename "$f")"
done

# Folder scans: the first bytes of every format, and a list of paths.
for f in "$tmp"/*; do head -c 32 "$f" > "$out/tracks/$(basename "$f")"; done
printf 'a.wav\r\nsub/b.flac\n\n/abs/c d.mp3\nnoext\n' > "$out/tracks/list.txt"
