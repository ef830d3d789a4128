// The renderer's outputs besides the WAV file driver: compressed files that libsndfile
// encodes from the samples the WAV file would hold, and WAV to standard output. Both
// take the WAV driver's settings, which the caller copies into them before a song.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "records/output_driver.h"

struct LevelTally;

enum OutputFormat : int32_t { FORMAT_WAV = 0, FORMAT_FLAC = 1, FORMAT_OGG = 2, FORMAT_OPUS = 3, FORMAT_MP3 = 4 };
inline constexpr int32_t FORMAT_COUNT = 5;

struct FormatInfo {
    const char* name;          // as --format takes it
    const char* extension;     // of the output file, with its dot
    int32_t sf_format;         // libsndfile's container and codec (0 for WAV, which is our own writer)
    double default_quality;    // libsndfile's compression level, 0 (least) .. 1 (most)
    bool repeatable;           // the same render writes the same bytes (Ogg draws a serial number)
};
const FormatInfo& format_info(int32_t format);
// -1 for a name that is no format; the case of its letters does not matter.
int32_t format_by_name(const std::string& name);
// The rate a run renders `format` at when no --rate chooses one: `rate` (the INI's),
// or for Opus, which takes few rates, 48000 Hz when it cannot be written at `rate`.
int32_t rate_without_choice(int32_t format, int32_t rate, int32_t channels, double quality);

// Whether libsndfile writes `format` at this rate, channel count and quality. Its own
// format check passes rates the encoders refuse, so this opens one into nothing and
// writes a little silence.
bool format_writable(int32_t format, int32_t rate, int32_t channels, double quality);
// The common rates (8000 .. 192000 Hz) at which `format` can be written.
std::vector<int32_t> writable_rates(int32_t format, int32_t channels, double quality);

// Why the open output of either driver below stopped taking blocks; reset by open.
enum StreamFailure : int32_t {
    STREAM_OK = 0,
    STREAM_WRITE_FAILED = 1,   // told once, with the reason
    STREAM_CLOSED = 2,         // the reader of standard output went away: nothing told
};
extern std::atomic<int32_t> stream_failure;

// Every block either driver converts is added here when set (per song, by the caller).
extern LevelTally* stream_level_tally;
// When true, both take the SHA-256 of the samples as the WAV file holds them, and the
// standard output driver also that of every byte it writes.
void set_stream_hashing(bool on);
void stream_pcm_digest(uint8_t (&digest)[32]);    // after close
void stream_file_digest(uint8_t (&digest)[32]);   // after close, standard output only

// Writes `file_name` in the format set here (FLAC, Ogg Vorbis, Ogg Opus, MP3), tagged
// with the title set here and the renderer's name and version.
extern OutputDriver encoder_driver;
void set_encoder_format(int32_t format, double quality);
// The title the next output is tagged with (the input's stem); WAV files get none.
void set_output_title(const std::string& title);

// Standard output in the format set above, WAV or FLAC, since a pipe cannot be rewound:
// WAV as the WAV writer's bytes except the two size fields, which are 0xFFFFFFFF
// (unknown: readers read to the end); FLAC with its length and checksum left unknown.
// Nothing is written before the first block or the close, and nothing at all after
// wav_stream_abandon (a song that turned out not to be one).
extern OutputDriver wav_stream_driver;
void wav_stream_abandon();
