// The renderer's inputs as a Unix tool takes them: files opened under the name given,
// directories searched for MIDI files, standard input; and the output of each.
#pragma once
#include <string>
#include <vector>

#include "cli/file_result.h"

// The input's base name without its last extension, then `extension` (".wav"):
// "song.midi", "song.mid", "song.kar", "song.rmi" and "song" all give "song.wav". A name
// whose only dot leads it (".mid") is kept whole; standard input ("-") gives "stdin".
// With `keep_extension` the base name is kept whole: "song.kar.wav".
std::string output_base_name(const std::string& input, const char* extension, bool keep_extension = false);

// ".mid", ".midi", ".kar" or ".rmi" in any case: what a directory search takes.
bool is_midi_name(const std::string& name);

struct InputList {
    std::vector<Job> jobs;
    // One line each: a directory that could not be read or holds no MIDI file, an entry
    // that could not be examined, a MIDI name on something that is not a file.
    std::vector<std::string> failures;
};

// A file argument renders into `output_dir`/its base name; a directory argument is
// searched recursively (links to directories are not followed, so no loop) and each
// MIDI file in it renders into the same place under `output_dir` as under the
// directory. Every job's `source` is absolute, so that it opens only as named.
// An empty `output_dir` is the current directory.
InputList collect_inputs(const std::vector<std::string>& arguments, const std::string& output_dir,
                         const char* extension, bool keep_extension = false);

// Creates the directories `output` lies in, as needed; empty, or the line that says
// which one could not be created and why.
std::string create_output_directories(const std::string& output);

