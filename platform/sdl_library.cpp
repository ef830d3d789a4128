/*
 * Fills a table of function pointers from a shared library opened by name, and keeps one such
 * table for the process under the default name.
 */
#include "platform/sdl_library.h"

#include "platform/library_table.h"

bool load_sdl_library(const char* name, SdlLibrary& t, char* why, size_t why_size)
{
    LibraryTable library(name, "install SDL2 to play sound (Debian: libsdl2-2.0-0)",
                         "install SDL2 2.0.4 or later (Debian: libsdl2-2.0-0)", why, why_size);
    if (!library.opened())
        return false;
    const auto b = [&](auto& entry, const char* symbol) { return library.bind(entry, symbol); };
    // The chain stops at the first symbol that does not bind, and this call leaves the entries
    // after it untouched: after a false return the table may be half filled, and no pointer in it
    // may be called.
    return b(t.get_error, "SDL_GetError") && b(t.set_hint, "SDL_SetHint") &&
           b(t.log_set_output_function, "SDL_LogSetOutputFunction") && b(t.init_sub_system, "SDL_InitSubSystem") &&
           b(t.quit_sub_system, "SDL_QuitSubSystem") && b(t.get_num_audio_devices, "SDL_GetNumAudioDevices") &&
           b(t.open_audio_device, "SDL_OpenAudioDevice") && b(t.close_audio_device, "SDL_CloseAudioDevice") &&
           b(t.lock_audio_device, "SDL_LockAudioDevice") && b(t.unlock_audio_device, "SDL_UnlockAudioDevice") &&
           b(t.pause_audio_device, "SDL_PauseAudioDevice") &&
           b(t.get_audio_device_status, "SDL_GetAudioDeviceStatus");
}

const SdlLibrary* sdl_library(const char** why) { return process_table<SdlLibrary, load_sdl_library>(SDL_LIBRARY_NAME, why); }
