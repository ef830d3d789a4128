// Loading SDL2 at run time: what a run without it is told, and the full table with it.
#include <gtest/gtest.h>

#include <string>

#include "platform/sdl_library.h"

namespace {

TEST(SdlLibrary, AMissingLibraryOrOneWithoutTheEntriesIsToldWithWhatToInstall)
{
    // The first two rows load the same name because each run looks for one substring of the
    // message. The third names a library that does open but has no SDL entries, so it reaches the
    // entry lookup instead of the open failure.
    const struct {
        const char* name;
        const char* told;
    } cases[] = {
        {"libSDL2-none-such.so.0", "libSDL2-none-such.so.0: cannot open shared object file"},
        {"libSDL2-none-such.so.0", "install SDL2 to play sound (Debian: libsdl2-2.0-0)"},
        {"libc.so.6", "libc.so.6 has no SDL_GetError: install SDL2 2.0.4 or later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SdlLibrary table{};
        char why[512] = "";
        EXPECT_FALSE(load_sdl_library(c.name, table, why, sizeof why));
        EXPECT_NE(std::string(why).find(c.told), std::string::npos) << why;
    }
}

TEST(SdlLibrary, TheInstalledLibraryFillsEveryEntry)
{
    const char* why = "";
    const SdlLibrary* sdl = sdl_library(&why);
    ASSERT_NE(sdl, nullptr) << why;
    // The second call leaves out the reason argument and must return the same table pointer.
    EXPECT_EQ(sdl_library(), sdl) << "loaded once";
    EXPECT_NE(sdl->get_audio_device_status, nullptr);
    // Calling through the pointer shows that the entry works, not just that it is filled.
    EXPECT_NE(sdl->get_error(), nullptr);
}

}  // namespace
