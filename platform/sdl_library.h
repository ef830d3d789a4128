// SDL2, loaded at run time by the audio device on its first use: a run that plays
// nothing maps none of it, nor the X11, Wayland, sound-server and D-Bus libraries it
// brings. Only the types come from SDL's headers; the calls go through this table.
#pragma once
#include <SDL.h>

#include <cstddef>

struct SdlLibrary {
    decltype(&SDL_GetError) get_error;
    decltype(&SDL_SetHint) set_hint;
    decltype(&SDL_LogSetOutputFunction) log_set_output_function;
    decltype(&SDL_InitSubSystem) init_sub_system;
    decltype(&SDL_QuitSubSystem) quit_sub_system;
    decltype(&SDL_GetNumAudioDevices) get_num_audio_devices;
    decltype(&SDL_OpenAudioDevice) open_audio_device;
    decltype(&SDL_CloseAudioDevice) close_audio_device;
    decltype(&SDL_LockAudioDevice) lock_audio_device;
    decltype(&SDL_UnlockAudioDevice) unlock_audio_device;
    decltype(&SDL_PauseAudioDevice) pause_audio_device;
    decltype(&SDL_GetAudioDeviceStatus) get_audio_device_status;
};

inline constexpr const char* SDL_LIBRARY_NAME = "libSDL2-2.0.so.0";

// The table, loaded at the first call (from any thread) and kept for the process;
// null when SDL cannot be loaded, and then `why` (if given) says why and what to install.
const SdlLibrary* sdl_library(const char** why = nullptr);

// Loads the table from the library `name` (tests name others); false, with why in
// `why`, when it cannot be loaded or lacks an entry.
bool load_sdl_library(const char* name, SdlLibrary& table, char* why, size_t why_size);
