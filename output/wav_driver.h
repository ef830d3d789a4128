// The WAV file driver ("waveout"): one RIFF/WAVE file per song.
#pragma once
#include <cstddef>
#include <cstdint>

struct Engine;

inline constexpr int32_t WAV_HEADER_BYTES = 44;

// The 44-byte RIFF/WAVE header of `encoding` at `rate`, with the two size fields given.
void make_wav_header(unsigned char (&header)[WAV_HEADER_BYTES], int32_t encoding, int32_t rate, uint32_t riff_size,
                     uint32_t data_size);

// Writes all `bytes` to `fd`, going on after a short write (on a full disk it is followed
// by the failure that says why) and a signal. The bytes written, and errno set when short.
size_t write_fully(int fd, const unsigned char* data, size_t bytes);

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

