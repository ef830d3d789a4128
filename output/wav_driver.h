// The WAV file driver ("waveout"): one RIFF/WAVE file per song.
#pragma once
#include <cstdint>

struct Engine;

// Names the WAV file after the MIDI file: the base name loses its last three
// characters and gains "wav", behind `output_path` (empty: the current directory).
// The WAV driver's file_name points at the result until the next call.
void set_wav_file_name(Engine& engine, const char* midi_path, const char* output_path);

// Why the open file stopped taking blocks. Once it is not WAV_OK the driver writes
// nothing more; the front end's next command poll ends the song as a stop does, and
// `close` makes the header true to the whole frames on disk.
// engine.wav.wav_failure holds one of these.
enum WavFailure : int32_t {
    WAV_OK = 0,
    WAV_WRITE_FAILED = 1,   // the system refused a write (or wrote less): reported with its error text
    WAV_TOO_LONG = 2,       // the next block would pass engine.wav.wav_data_limit
};

