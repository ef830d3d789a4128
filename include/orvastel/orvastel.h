// The renderer for programs outside it: an engine made from settings, a patch set,
// and songs rendered in blocks into the caller's sink.
//
// Threads: a Renderer is used by one thread at a time, the one that renders with it;
// only request_stop may be called from any other thread. Any number of Renderers may
// render at once, each on its own thread: they share nothing that they write, and each
// gives the bytes it would give alone.
//
// Sharing: Renderers made with the same SharedPatches read each patch file once. What
// they share is only the prepared sample data, which depend on nothing but the file and
// the play rate (kept apart per rate, per fixed key, and per version of the file on
// disk) and are never written after they are made. The rest of every load (envelopes,
// vibrato and tremolo with their random draws, volume, panning) is made by each
// Renderer for each song, so a shared load gives exactly the bytes of a lone one.
// The bank tables, the patch configuration, the voices and the settings are each
// Renderer's own.
//
// Messages: the engine's diagnostic lines (a MIDI file too long, a WAV file that could
// not be written) go to the message sink of the Renderer that renders. A few come
// through the platform's process-wide message hooks instead (a patch whose prepared
// data would be too large, the out-of-memory box): route_messages_to_renderers installs
// hooks that hand them to the Renderer rendering on the calling thread, so that each
// line reaches its own Renderer's sink whatever runs beside it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvastel {

// The settings under the INI file's names (the output driver's section and the main
// one) and with its ranges; create refuses a value outside them.
struct Settings {
    int32_t play_rate = 44100;      // PlayRate, Hz: 4000..192000
    bool stereo = true;             // Stereo
    bool sixteen_bit = true;        // 16Bit: signed 16-bit, else unsigned 8-bit samples
    int32_t envelope_rate = 1225;   // EnvelopeRate, updates per second: 1..PlayRate
    int32_t polyphony = 32;         // Polyphony, voices: 1..128
    int32_t volume = 70;            // Volume, output level in percent: 0..800
    bool effects = false;           // Effects: the reverb
    int32_t reverb_time = 50;       // ReverbTime: 0..250
    int32_t reverb_vol = 40;        // ReverbVol, percent: 0..100
    bool fast_attack = false;       // FastAttack
    bool sustain = false;           // Sustain
    bool normalize = false;         // Normalize
    uint32_t seed = 0;              // the random state at the start of every song
    // Each event placed from its tick's exact time through the tempo map (never more
    // than a sample off, however long the song), not the default's interval-by-interval
    // truncation, which drifts early; renders then differ from the default's bytes.
    bool exact_timing = false;
    int32_t midi_mode = 2;          // a MidiMode
    // DefaultInst: a patch that every melodic channel plays, loaded with the patch
    // configuration; empty: each channel plays its program. A "default" line of the
    // configuration is not used, as the renderer's settings file replaces it.
    std::string default_instrument;
    // The output starts at the MIDI file's time 0: the lead-in before the first note,
    // which the engine skips, is written as silence ahead of the song's first sample.
    bool midi_time = false;
};

// The channels a song plays: basic 11..16 with the drums on 16, extended 1..10, general all.
enum MidiMode : int32_t { MIDI_MODE_BASIC = 0, MIDI_MODE_EXTENDED = 1, MIDI_MODE_GENERAL = 2 };

// The Output Configuration dialog's envelope rate for an entry: brought into
// 1000..8820, then the rate divided by the nearest whole number (at least 1).
int32_t envelope_rate_for_entry(int32_t rate, int32_t entered);

// Receives each block of a render: interleaved samples in the settings' format (16-bit
// little-endian or 8-bit unsigned). Returning false stops the render.
using BlockSink = bool (*)(void* context, const unsigned char* bytes, size_t count);

enum RenderResult : int32_t {
    RENDER_FAILED = -1,    // the song could not be read, or its output written; the error says why
    RENDER_FINISHED = 0,   // played to its end
    RENDER_STOPPED = 1,    // request_stop, the stop check or the sink ended it
};

// What became of one render, as the renderer's manifest names it (status_text).
enum RenderStatus : int32_t {
    STATUS_RENDERED = 0,
    STATUS_STOPPED = 1,          // a WAV file keeps what was rendered in its .part file
    STATUS_NOT_FOUND = 3,
    STATUS_NOT_MIDI = 4,
    STATUS_OUTPUT_FAILED = 5,    // the WAV file could not be written or put in place
    STATUS_TOO_LONG = 8,         // past what a WAV file can describe; its .part file holds what fits
    STATUS_DAMAGED_MIDI = 11,
    STATUS_MIDI_TOO_LONG = 12,
    STATUS_UNREADABLE = 13,      // it exists, but the system refuses to read it
    STATUS_IS_DIRECTORY = 14,
    STATUS_OUTPUT_CLOSED = 15,   // the reader of a stream went away
    STATUS_BEING_WRITTEN = 16,   // another run holds the WAV file's .part file
    STATUS_NOT_REGULAR = 17,     // a FIFO, device or socket: never opened, so never waited on
    STATUS_LISTED = 18,          // list_file: read and its patches loaded, nothing written
};
// "rendered", "stopped", "not found", "not a MIDI file", "damaged MIDI file", ...
const char* status_text(int32_t status);

// The formats of an output file, as orvastel-render's --format names them.
enum OutputFormat : int32_t { FORMAT_WAV = 0, FORMAT_FLAC = 1, FORMAT_OGG = 2, FORMAT_OPUS = 3, FORMAT_MP3 = 4 };

struct FormatInfo {
    const char* name;          // "wav", "flac", "ogg", "opus", "mp3"
    const char* extension;     // of the output file, with its dot
    double default_quality;    // the compression level when none is chosen, 0 (least) .. 1 (most)
    bool repeatable;           // the same render writes the same bytes (Ogg draws a serial number)
};
// Nothing for a number that is no format.
std::optional<FormatInfo> format_info(int32_t format);
// -1 for a name that is no format; the case of its letters does not matter.
int32_t format_by_name(const std::string& name);
// The rate to render `format` at when the caller chooses none: `rate`, or for Opus, which
// takes few rates, 48000 Hz when it cannot be written at `rate`.
int32_t rate_without_choice(int32_t format, int32_t rate, int32_t channels, double quality);
// Whether `format` can be written at this rate, channel count and quality (the compressed
// ones need libsndfile, loaded at the first use); the common rates (8000 .. 192000 Hz) at
// which it can.
bool format_writable(int32_t format, int32_t rate, int32_t channels, double quality);
std::vector<int32_t> writable_rates(int32_t format, int32_t channels, double quality);
// Why the compressed formats cannot be written (libsndfile missing), with what to
// install; null when they can. These format helpers may be called from any thread.
const char* encoder_library_missing();

// How an output is written, beyond the Settings' sample format.
struct OutputOptions {
    int32_t format = FORMAT_WAV;   // an OutputFormat; a stream takes WAV or FLAC
    double quality = -1.0;         // 0..1; negative: the format's default_quality
    std::string title;             // the compressed formats' title tag (none when empty)
    // The output ends after this many seconds of audio (negative: no limit); the file is
    // then whole up to there, put in place, and the report's `cut` is set.
    double max_seconds = -1.0;
    bool trim_silence = false;     // the output ends at its last sounding frame
    bool hashes = false;           // the report carries the SHA-256s of what was written
};

// An instrument a song needed that the patch set lacks or could not load.
struct MissingInstrument {
    bool drum;              // a drum set (table) and key (slot), else a bank and program
    bool named;             // the configuration names a patch, and it did not load
    bool fallback_loaded;   // bank 0's (drum set 0's) same slot played instead, else silence
    int32_t table;
    int32_t slot;
};
// "patch did not load" or "not in the patch set".
const char* missing_reason(const MissingInstrument& missing);
// "bank 0", "drum set 0" or "silence".
const char* played_instead(const MissingInstrument& missing);
// For a fallback: "no such bank" or "no such drum set".
const char* fallback_reason(const MissingInstrument& fallback);

// What one render gave, with the figures of the renderer's manifest line.
struct RenderReport {
    RenderResult result = RENDER_FAILED;
    int32_t status = STATUS_NOT_FOUND;   // a RenderStatus
    // Why it failed, as the renderer's line gives it after the input's name ("damaged
    // MIDI file: track 2 of 7 ends early", "Permission denied"); empty otherwise.
    std::string reason;
    int32_t rate = 0, channels = 0, bits = 0;
    int64_t frames = 0;            // given to the sink or the file, lead-in included, before WAV padding
    int64_t song_samples = 0;      // the song's length from its first note, in output samples
    bool has_lead_in = false;      // the song was read: lead_in_samples holds
    bool lead_in_written = false;  // midi_time: the output begins with the lead-in
    int64_t lead_in_samples = 0;   // before the first note, which a plain render leaves out
    int64_t clipped = 0;           // samples beyond the output's range before saturation
    int64_t peak_magnitude = 0;    // largest |sample| before saturation, in output units
    uint64_t sum_squares = 0;      // of the saturated output samples, exact
    std::vector<MissingInstrument> missing;   // in load order
    // Notes asked for a bank or drum set the configuration lacks, played by bank 0 or drum
    // set 0 instead (fallback_loaded) or silent; `named` is false.
    std::vector<MissingInstrument> fallbacks;
    // The WAV file holding the sound (its .part file when stopped or too long); empty
    // for a render into a sink or when nothing was kept.
    std::string written_file;
    bool cut = false;              // max_seconds ended the output before the song did
    // With OutputOptions::hashes: of the file (or stream) written, and of its samples as a
    // WAV file holds them, before its padding.
    bool has_hash = false;
    bool has_pcm_hash = false;
    uint8_t sha256[32] = {};
    uint8_t pcm_sha256[32] = {};
    // advise_volume: a volume to try when samples clipped (-1: not known, as after a stop),
    // and whether a trial render at it clipped no sample; the trials' seconds.
    int32_t volume = 0;            // the output level the render used
    int32_t quiet_volume = -1;
    bool quiet_volume_tried = false;
    double advice_seconds = 0.0;

    int32_t full_scale() const { return bits == 16 ? 32768 : 128; }
    // On the output's time line: with midi_time it begins at the file's time 0.
    double song_seconds() const;
    double lead_in_seconds() const;   // NaN when the song was not read
    double peak_dbfs() const;         // minus infinity for silence
    double rms_dbfs() const;
};

// One diagnostic line of the engine, without its line break.
using MessageSink = void (*)(void* context, const char* line);
// Called on the rendering thread between blocks; true ends the render as request_stop does.
using StopCheck = bool (*)(void* context);
// Called on the rendering thread once the song has been read (current 0) and after every
// block, with the song's length and how much of it has played, in output samples.
using ProgressSink = void (*)(void* context, int32_t current_samples, int32_t total_samples);

// Prepared patch data for any number of Renderers on any threads; it lives while a
// Renderer made with it does. A Renderer made without one keeps its own. It holds at most
// about `byte_limit` bytes. A patch file changed less than `settle_ms` ago is read afresh
// and not kept: file times advance in ticks (two seconds on FAT), and only a change older
// than a tick tells the file apart from its next version.
struct SharedPatches;
std::shared_ptr<SharedPatches> make_shared_patches(int64_t byte_limit = int64_t{1} << 30, int32_t settle_ms = 2000);

// Installs the platform's message hooks for the whole process (platform/messages.h):
// each line to the sink of the Renderer at work on the calling thread, the lines of
// other code to standard error. Call it once, before Renderers render on threads, and
// only in a program that installs no hooks of its own.
void route_messages_to_renderers();

class Renderer {
public:
    // Null, with `error` naming the setting and its range, when a setting is out of range.
    static std::unique_ptr<Renderer> create(const Settings& settings, std::string& error,
                                            std::shared_ptr<SharedPatches> patches = nullptr);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // A directory of patches, searched before the ones added earlier.
    void add_patch_path(const std::string& directory);
    // Reads a patch configuration file, looked up as given, then in each patch directory,
    // and loads the settings' default instrument. False, with `error`, when it cannot be
    // read or has a bad line ("patch configuration gm.cfg: not found (looked for as given,
    // in DIR)", as orvastel-render says it), or the default instrument does not load.
    bool load_patch_config(const std::string& file, std::string& error);

    // A song file is opened under the name given (relative to the current directory),
    // never looked up in the patch directories; a FIFO or device is refused unopened.
    // `error` is "NAME: reason", NAME being "-" for a song in memory.
    RenderResult render_file(const std::string& path, BlockSink sink, void* context, std::string& error);
    RenderResult render_bytes(std::span<const uint8_t> song, BlockSink sink, void* context, std::string& error);
    // The same, with the whole report.
    RenderResult render_file(const std::string& path, BlockSink sink, void* context, RenderReport& report);
    RenderResult render_bytes(std::span<const uint8_t> song, BlockSink sink, void* context, RenderReport& report);

    // Renders into a WAV file exactly as orvastel-render writes it (header, samples,
    // padding): written as `wav_path` + ".part" (a name too long for that gets the
    // renderer's shorter one), locked against other runs as the renderer locks it, and renamed into place once the song has played to its end.
    // A song that cannot be read leaves no file, and an earlier one stays.
    RenderResult write_wav_file(const std::string& path, const std::string& wav_path, RenderReport& report);
    RenderResult write_wav_bytes(std::span<const uint8_t> song, const std::string& wav_path, RenderReport& report);
    // The same in any format, shaped and hashed as `options` say: the bytes orvastel-render
    // writes with the same options (Ogg and Opus draw a serial number).
    RenderResult write_output_file(const std::string& path, const std::string& output, const OutputOptions& options,
                                   RenderReport& report);
    RenderResult write_output_bytes(std::span<const uint8_t> song, const std::string& output,
                                    const OutputOptions& options, RenderReport& report);
    // Into the open descriptor `fd` (WAV with both sizes unknown, or FLAC with its length
    // unknown, since a pipe cannot be rewound), as orvastel-render -o - writes standard
    // output; nothing is written for a song that cannot be read. A reader that goes away
    // ends it with STATUS_OUTPUT_CLOSED. The descriptor stays open.
    RenderResult write_stream_file(const std::string& path, int fd, const OutputOptions& options, RenderReport& report);
    RenderResult write_stream_bytes(std::span<const uint8_t> song, int fd, const OutputOptions& options,
                                    RenderReport& report);
    // Reads the song and loads its patches, writes nothing: STATUS_LISTED, with the song's
    // length, lead-in and missing instruments as a render would report them.
    RenderResult list_file(const std::string& path, RenderReport& report);
    RenderResult list_bytes(std::span<const uint8_t> song, RenderReport& report);
    // After a render whose `report` clipped: renders the song again into nothing, from
    // the same start, at lower volumes, and sets the report's quiet_volume,
    // quiet_volume_tried and advice_seconds. A stop cuts it short (quiet_volume -1).
    // The trials are shaped as `options` shaped the output (max_seconds, trim_silence).
    void advise_volume_file(const std::string& path, const OutputOptions& options, RenderReport& report);
    void advise_volume_bytes(std::span<const uint8_t> song, const OutputOptions& options, RenderReport& report);

    // Where this Renderer's diagnostic lines go (null: nowhere); called on the rendering thread.
    void set_message_sink(MessageSink sink, void* context);
    // A check between blocks of every render (null: none), for a front end that
    // watches for its own stop (a Python interpreter's Ctrl-C).
    void set_stop_check(StopCheck check, void* context);
    // Where progress goes (null: nowhere); see ProgressSink.
    void set_progress_sink(ProgressSink sink, void* context);

    // Any thread: the render in progress (or, when none is, the next one) ends at its next
    // command poll, with RENDER_STOPPED.
    void request_stop();

    struct State;

private:
    friend struct RendererInternals;   // the Player's way in (api/renderer_internals.h)
    explicit Renderer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvastel
