// The engine's one entry point: render one MIDI file into the current output driver.
#pragma once

struct Engine;

// A ControlCommand: CC_ERROR when the file was not found or not readable, the
// command that ended playing, or CC_END_OF_SONG.
int render_file(Engine& engine, const char* path);
