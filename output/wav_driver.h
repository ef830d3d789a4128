// The WAV file driver ("waveout"): one RIFF/WAVE file per song.
#pragma once
#include <atomic>
#include <cstdint>

// Names the WAV file after the MIDI file: the base name loses its last three
// characters and gains "wav", behind `output_path` (empty: the current directory).
// The WAV driver's file_name points at the result until the next call.
void set_wav_file_name(const char* midi_path, const char* output_path);

// Sample-data bytes written since the file was opened, header excluded; wider than
// the file's 32-bit size fields, which the limit below keeps from overflowing.
extern int64_t wav_bytes_written;

// The sample data are padded with zeros to a multiple of this: 588 frames of 16-bit stereo.
inline constexpr int32_t WAV_PAD_MULTIPLE = 2352;

// The most padded sample data a WAV file can describe: the RIFF size (data + 36)
// must fit 32 bits, and the data stays a multiple of the padding unit.
inline constexpr int64_t WAV_DATA_LIMIT = 4294966032;
// The limit in force; tests lower it so as not to write gigabytes.
extern int64_t wav_data_limit;

// Why the open file stopped taking blocks. Once it is not WAV_OK the driver writes
// nothing more; the front end's next command poll ends the song as a stop does, and
// `close` makes the header true to the whole frames on disk.
enum WavFailure : int32_t {
    WAV_OK = 0,
    WAV_WRITE_FAILED = 1,   // the system refused a write (or wrote less): reported with its error text
    WAV_TOO_LONG = 2,       // the next block would pass wav_data_limit
};
extern std::atomic<int32_t> wav_failure;   // reset by open

struct LevelTally;
// When set, every block written is also added to this tally (peak, clipping, squares)
// as it is converted; left to the front end, which resets it per song.
extern LevelTally* wav_level_tally;
