// The engine's one entry point: render one MIDI file into the current output driver.
#pragma once
#include <cstdint>
#include <span>
#include <string>

struct Engine;

// A ControlCommand: CC_ERROR when the file was not found or not readable, the
// command that ended playing, or CC_END_OF_SONG.
int render_file(Engine& engine, const char* path);
// The same for a MIDI file held in memory (standard input, a fuzz input), shown to the
// control interface as `name`: the bytes are read exactly as from a file.
int render_midi_bytes(Engine& engine, std::span<const uint8_t> bytes, const char* name);

// An absolute name for one given relative to the current directory, so that the path
// search opens it as named and never finds it in a patch directory.
std::string absolute_source(const std::string& name);

// What stands in the way of rendering a song file named as given, found before it is
// read (a damaged song is refused only when it is read).
enum SourceCheck : int32_t {
    SOURCE_OPENS = 0,
    SOURCE_NAME_TOO_LONG = 1,   // the path search would try it cut to its buffer: refused whole
    SOURCE_NOT_REGULAR = 2,     // a FIFO or a device would be waited on (or changed) by an open: never opened
    SOURCE_NOT_OPENED = 3,      // midi_read_failure says why
};
[[nodiscard]] SourceCheck check_song_source(Engine& engine, const std::string& source);

// Puts back what one song leaves for the next: the random state becomes `seed`, the MIDI
// reader's carried-over state its start-up values, every instrument is released and no
// slot counts as failed; so that a song renders the same whatever came before it.
void begin_song(Engine& engine, uint32_t seed);
