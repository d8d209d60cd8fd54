// What the reader targets share: the input as a file the readers open by name, and reads of a
// source in the orders the analysis makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "AudioSource.h"

// The input as a named file: one memory file, rewritten for each input (the readers map it,
// open it with libsndfile or hand its name to FFmpeg's demuxer).
const std::string& InputFile(const uint8_t* data, size_t size);

// Aborts unless an opened source's format is one the engine takes (mono or stereo, 8 or 16-bit,
// a rate), with its length where it is read at any frame.
void CheckOpened(const AudioSource& source);

// Reads up to `blocks` blocks of 1024 frames at frames taken from `choice`, in rising order as
// the analysis asks for them, then the last frame.
void ReadBlocks(AudioSource& source, uint32_t choice, int blocks);

// Reads the source from the start to its end or its failure.
void ReadThrough(AudioSource& source);

// An opened source checked, then read as the analysis reads it: blocks where it seeks exactly,
// else from the start.
void ReadOpened(AudioSource& source, uint32_t choice);
