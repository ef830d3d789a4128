#include "platform/sdl_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

// Every entry or none: a library without one of them is not the SDL2 we were built for.
template <typename F>
bool bind(void* handle, F& entry, const char* library, const char* name, char* why, size_t why_size)
{
    entry = reinterpret_cast<F>(dlsym(handle, name));
    if (entry == nullptr)
        std::snprintf(why, why_size, "%s has no %s: install SDL2 2.0.4 or later (Debian: libsdl2-2.0-0)", library,
                      name);
    return entry != nullptr;
}

struct Loaded {
    SdlLibrary table{};
    bool ok = false;
    char why[512] = "";
};

Loaded load()
{
    Loaded l;
    l.ok = load_sdl_library(SDL_LIBRARY_NAME, l.table, l.why, sizeof l.why);
    return l;
}

}  // namespace

bool load_sdl_library(const char* name, SdlLibrary& t, char* why, size_t why_size)
{
    // Kept loaded: SDL's threads may outlive a device that would not close.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::snprintf(why, why_size, "%s: install SDL2 to play sound (Debian: libsdl2-2.0-0)", dlerror());
        return false;
    }
    const auto b = [&](auto& entry, const char* symbol) { return bind(handle, entry, name, symbol, why, why_size); };
    return b(t.get_error, "SDL_GetError") && b(t.set_hint, "SDL_SetHint") &&
           b(t.log_set_output_function, "SDL_LogSetOutputFunction") && b(t.init_sub_system, "SDL_InitSubSystem") &&
           b(t.quit_sub_system, "SDL_QuitSubSystem") && b(t.get_num_audio_devices, "SDL_GetNumAudioDevices") &&
           b(t.open_audio_device, "SDL_OpenAudioDevice") && b(t.close_audio_device, "SDL_CloseAudioDevice") &&
           b(t.lock_audio_device, "SDL_LockAudioDevice") && b(t.unlock_audio_device, "SDL_UnlockAudioDevice") &&
           b(t.pause_audio_device, "SDL_PauseAudioDevice") &&
           b(t.get_audio_device_status, "SDL_GetAudioDeviceStatus");
}

const SdlLibrary* sdl_library(const char** why)
{
    static const Loaded loaded = load();
    if (!loaded.ok && why != nullptr)
        *why = loaded.why;
    return loaded.ok ? &loaded.table : nullptr;
}
