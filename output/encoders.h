// The outputs besides the WAV file driver: compressed files that libsndfile encodes
// from the samples the WAV file would hold, and WAV or FLAC to a descriptor. Both take
// the WAV driver's settings, which the caller copies into them before a song; their
// state is the engine's (engine.encoder).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "records/output_driver.h"

struct Engine;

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
// writes a little silence. False for every compressed format when libsndfile cannot be
// loaded: encoder_library_missing says why.
bool format_writable(int32_t format, int32_t rate, int32_t channels, double quality);
// Why libsndfile cannot be loaded, and what to install; null when it can.
const char* encoder_library_missing();
// The common rates (8000 .. 192000 Hz) at which `format` can be written.
std::vector<int32_t> writable_rates(int32_t format, int32_t channels, double quality);

// Why the open output of either driver below stopped taking blocks; reset by open.
// engine.encoder.stream_failure holds one of these.
enum StreamFailure : int32_t {
    STREAM_OK = 0,
    STREAM_WRITE_FAILED = 1,   // told once, with the reason
    STREAM_CLOSED = 2,         // the reader of the stream went away: nothing told
};

// Fills in engine.encoder_driver ("encoder": writes its `file_name` in the format set
// below, FLAC, Ogg Vorbis, Ogg Opus or MP3, tagged with the title and engine.encoder's
// software name) and engine.wav_stream_driver ("stdout": engine.encoder.stream_fd, in the
// format set below, WAV or FLAC, since a pipe cannot be rewound: WAV as the WAV writer's
// bytes except the two size fields, which are 0xFFFFFFFF (unknown: readers read to the
// end); FLAC with its length and checksum left unknown). The stream writes nothing before
// the first block or the close, and nothing at all after wav_stream_abandon (a song that
// turned out not to be one).
void install_encoder_drivers(Engine& engine);
// Frees what install_encoder_drivers made; for the engine's end.
void release_encoder_drivers(Engine& engine);

void set_encoder_format(Engine& engine, int32_t format, double quality);
// The title the next output is tagged with (the input's stem).
void set_output_title(Engine& engine, const std::string& title);
// When true, both drivers take the SHA-256 of what they write (see engine.encoder).
void set_stream_hashing(Engine& engine, bool on);
void stream_pcm_digest(const Engine& engine, uint8_t (&digest)[32]);    // after close
void stream_file_digest(const Engine& engine, uint8_t (&digest)[32]);   // after close, the stream only
void wav_stream_abandon(Engine& engine);

// The SHA-256 of a whole file and, when `pcm` is given, of its bytes from `pcm_begin`
// to `pcm_end` (a WAV file's samples before the padding); false when it cannot be read.
bool hash_file(const std::string& path, uint8_t (&digest)[32], uint8_t (*pcm)[32] = nullptr, int64_t pcm_begin = 0,
               int64_t pcm_end = 0);
