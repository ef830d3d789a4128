// The WAV file driver ("waveout"): one RIFF/WAVE file per song.
#pragma once
#include <cstdint>

// Names the WAV file after the MIDI file: the base name loses its last three
// characters and gains "wav", behind `output_path` (empty: the current directory).
// The WAV driver's file_name points at the result until the next call.
void set_wav_file_name(const char* midi_path, const char* output_path);

// Sample-data bytes written since the file was opened, header excluded.
extern int32_t wav_bytes_written;
