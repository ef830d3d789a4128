// Loading libsndfile at run time: what a run without it is told, and the full table with it.
#include <gtest/gtest.h>

#include <string>

#include "output/sndfile_library.h"

namespace {

// Covers two separate failures: a library that cannot be opened, and one that opens but lacks a
// needed entry, for which the C library serves.
TEST(SndfileLibrary, AMissingLibraryOrOneWithoutTheEntriesIsToldWithWhatToInstall)
{
    const struct {
        const char* name;
        const char* told;
    } cases[] = {
        {"libsndfile-none-such.so.1", "libsndfile-none-such.so.1: cannot open shared object file"},
        {"libsndfile-none-such.so.1", "install libsndfile to write FLAC, Ogg and MP3 (Debian: libsndfile1)"},
        {"libc.so.6", "libc.so.6 has no sf_open_virtual: install libsndfile 1.1 or later"},
    };
    // The first two rows load the same name because one message must hold both the loader's reason
    // and the install advice.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SndfileLibrary table{};
        char why[512] = "";
        EXPECT_FALSE(load_sndfile_library(c.name, table, why, sizeof why));
        EXPECT_NE(std::string(why).find(c.told), std::string::npos) << why;
    }
}

TEST(SndfileLibrary, TheInstalledLibraryFillsEveryEntry)
{
    const char* why = "";
    const SndfileLibrary* sf = sndfile_library(&why);
    ASSERT_NE(sf, nullptr) << why;
    EXPECT_EQ(sndfile_library(), sf) << "loaded once";
    EXPECT_NE(sf->sf_error_number, nullptr);
    // With a null handle, sf_strerror describes the library's last failed open, so both calls must
    // give the same text.
    EXPECT_STREQ(sndfile_open_error(), sf->sf_strerror(nullptr));
}

}  // namespace
