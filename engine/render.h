// The engine's one entry point: render one MIDI file into the current output driver.
#pragma once
#include <cstdint>
#include <span>

struct Engine;

// A ControlCommand: CC_ERROR when the file was not found or not readable, the
// command that ended playing, or CC_END_OF_SONG.
int render_file(Engine& engine, const char* path);
// The same for a MIDI file held in memory (standard input, a fuzz input), shown to the
// control interface as `name`: the bytes are read exactly as from a file.
int render_midi_bytes(Engine& engine, std::span<const uint8_t> bytes, const char* name);

// Puts back what one song leaves for the next: the random state becomes `seed`, the MIDI
// reader's carried-over state its start-up values, every instrument is released and no
// slot counts as failed; so that a song renders the same whatever came before it.
void begin_song(Engine& engine, uint32_t seed);
