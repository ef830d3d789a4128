// What rendering one file of the batch gave: passed from a worker process to the parent
// for the warnings, the progress display, the manifest and the summary.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "output/partial_file.h"
#include "instruments/instrument_banks.h"
#include "records/instrument.h"

enum FileStatus : int32_t {
    FILE_RENDERED = 0,
    FILE_STOPPED = 1,          // a stop signal: its .part file holds what was rendered so far
    FILE_SKIPPED = 2,          // --skip-existing found its WAV file
    FILE_NOT_FOUND = 3,
    FILE_NOT_MIDI = 4,
    FILE_OUTPUT_FAILED = 5,    // the WAV file could not be created or put in place
    FILE_DUPLICATE_OUTPUT = 6, // an earlier file of the list writes the same WAV file
    FILE_WORKER_FAILED = 7,    // the process rendering it ended without a result
    FILE_TOO_LONG = 8,         // passed what a WAV file can describe; its .part file holds what fits
    FILE_NOT_STARTED = 9,      // a stop came first: no manifest line, so that a rerun renders it
    FILE_OVERWRITES_INPUT = 10, // its WAV file (or .part file) is one of the input files
    FILE_DAMAGED_MIDI = 11,    // a MIDI header, then a track cut short or missing
    FILE_MIDI_TOO_LONG = 12,   // its times would pass what the engine counts
    FILE_UNREADABLE = 13,      // it exists, but the system refuses to read it
    FILE_IS_DIRECTORY = 14,
    FILE_OUTPUT_CLOSED = 15,   // the reader of standard output went away
    FILE_BEING_WRITTEN = 16,   // another live run holds its partial file
    FILE_NOT_REGULAR = 17,     // a FIFO, device or socket: never opened, so never waited on
    FILE_LISTED = 18,          // --list: read and its patches loaded, nothing written
};

const char* file_status_text(int32_t status);
inline bool file_status_failed(int32_t status)
{
    return status >= FILE_NOT_FOUND && status != FILE_NOT_STARTED && status != FILE_LISTED;
}

// One input file and the file it renders into ("-": standard output).
struct Job {
    std::string input;    // as given (or found in a directory given): shown and in the manifest
    std::string output;
    std::string source;   // the name opened: absolute, so that no patch directory is searched
    OutputSeen seen{};    // the output when the run listed its files
};

// The file that holds a result's sound: a stopped render, and one cut at the size a WAV
// file can describe, are left as the partial file beside the final name.
inline std::string written_file(const Job& job, int32_t status)
{
    if (job.output == "-")
        return job.output;   // standard output
    return status == FILE_STOPPED || status == FILE_TOO_LONG ? partial_name(job.output) : job.output;
}

// The input was refused for what it is (the session has said why in a line of its own).
inline bool file_status_refused_input(int32_t status)
{
    return status == FILE_NOT_FOUND || status == FILE_NOT_MIDI || (status >= FILE_DAMAGED_MIDI && status <= FILE_IS_DIRECTORY) ||
           status == FILE_NOT_REGULAR;
}

// Plain data only: it crosses the pipe byte for byte.
struct FileResult {
    int32_t index;             // into the job list
    int32_t status;            // FileStatus
    int32_t rate;              // Hz
    int32_t song_samples;      // the song's length in output samples
    int64_t frames;            // frames rendered, before the WAV writer's padding
    int64_t samples;           // frames times channels
    int64_t clipped;           // samples beyond the output's range before saturation
    int64_t peak_magnitude;    // largest |sample| in output units, before saturation
    int32_t full_scale;        // 32768 for 16-bit output, 128 for 8-bit
    int32_t volume;            // output_level_percent of the render
    int32_t quiet_volume;      // when samples clipped: a --volume to try (-1: not known)
    bool quiet_volume_tried;   // a trial render at quiet_volume clipped no sample
    uint64_t sum_squares;      // of the saturated output samples, exact
    bool cut;                  // --max-seconds ended the output before the song did
    bool has_lead_in;          // the song was read: lead_in_samples holds
    bool lead_in_written;      // --midi-time: the output begins with the lead-in's silence
    int64_t lead_in_samples;   // before the first note, which the song's samples start at
    double wall_seconds;       // the render itself
    double advice_seconds;     // the trial renders that looked for quiet_volume
    bool has_hash;
    uint8_t sha256[32];        // of the file written
    bool has_pcm_hash;
    uint8_t pcm_sha256[32];    // of the samples as the WAV file holds them, before its padding
    char reason[512];          // a failed file's line, as told (without the file's name); may be cut
    int32_t fallback_count;    // on the pipe: how many of the slots after the result are fallbacks
};

// Keeps `text` as the result's reason, cut to fit.
void set_reason(FileResult& result, const std::string& text);

struct FileReport {
    FileResult result;
    std::vector<FailedSlot> missing;   // instruments that did not load, in load order
    // Notes whose bank or drum set the configuration lacks, which table 0 played instead.
    std::vector<FallbackSlot> fallbacks;
};

// Levels in dBFS; silence gives minus infinity.
double peak_dbfs(const FileResult& result);
double rms_dbfs(const FileResult& result);
// The --volume that scales the peak down to full scale (0 when none clipped). Voice
// amplitudes saturate at loud settings, so this is an upper bound to try, not a promise.
int32_t volume_avoiding_clipping(const FileResult& result);
