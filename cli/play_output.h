// The driver the player renders into: the wave-out driver, with the song position of
// each queued block kept so that the status line shows what is heard rather than what
// the engine has rendered ahead, and optionally a WAV file of the song written
// alongside from its own copy of every block.
#pragma once
#include <cstdint>
#include <string>

// Makes the player's driver current, with the wave-out driver's format and settings.
void use_play_output();

// The WAV file that the next open writes beside the device ("" for none). It is
// opened before the device, in the wave-out driver's format, and removed again when
// the device then fails to open.
void set_play_save_file(const std::string& path);

// The song position, in output samples, of the sound the device played last. It
// holds still while nothing is queued (a pause, the wait between songs).
int32_t heard_position();
