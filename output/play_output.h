// The driver real-time play renders into: the wave-out driver, with the song position of
// each queued block kept so that a status line shows what is heard rather than what
// the engine has rendered ahead, and optionally a WAV file of the song written
// alongside from its own copy of every block.
#pragma once
#include <cstdint>
#include <string>

#include "output/underruns.h"

struct Engine;

// Makes the play driver current, with the wave-out driver's format and settings; its
// state lives in the engine from the first call on (engine.play_output).
void use_play_output(Engine& engine);

// The WAV file that the next open writes beside the device ("" for none). It is
// opened before the device, in the wave-out driver's format, and removed again when
// the device then fails to open.
void set_play_save_file(Engine& engine, const std::string& path);

// The song position, in output samples, of the sound the device played last. It
// holds still while nothing is queued (a pause, the wait between songs).
int32_t heard_position(Engine& engine);

// The device may play silence from the end of what is queued now (the player holds
// the engine: a pause, a suspension); silence there is not an underrun.
void note_play_gap(Engine& engine);
// The underruns of the song the last close ended; none on a device without a play log.
UnderrunTally song_underruns(const Engine& engine);
// Bytes of one frame in the stream the device plays.
int32_t play_frame_bytes(const Engine& engine);

// Frees the play driver's state; for the engine's deleter.
void release_play_output(Engine& engine);
