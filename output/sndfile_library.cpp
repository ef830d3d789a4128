/*
 * Binds the libsndfile entries by name into a table that the process shares, and turns a failed
 * encoder open into text. The table is usable only after a load that returned true.
 */
#include "output/sndfile_library.h"

#include "platform/library_table.h"

bool load_sndfile_library(const char* name, SndfileLibrary& t, char* why, size_t why_size)
{
    LibraryTable library(name, "install libsndfile to write FLAC, Ogg and MP3 (Debian: libsndfile1)",
                         "install libsndfile 1.1 or later (Debian: libsndfile1)", why, why_size);
    if (!library.opened())
        return false;
    const auto b = [&](auto& entry, const char* symbol) { return library.bind(entry, symbol); };
    // The chain stops at the first entry the library lacks, leaving the later ones unbound.
    return b(t.sf_open_virtual, "sf_open_virtual") && b(t.sf_command, "sf_command") &&
           b(t.sf_writef_int, "sf_writef_int") && b(t.sf_close, "sf_close") && b(t.sf_error, "sf_error") &&
           b(t.sf_strerror, "sf_strerror") && b(t.sf_error_number, "sf_error_number") &&
           b(t.sf_set_string, "sf_set_string");
}

const SndfileLibrary* sndfile_library(const char** why) { return process_table<SndfileLibrary, load_sndfile_library>(SNDFILE_LIBRARY_NAME, why); }

const char* sndfile_open_error()
{
    const char* why = "";
    const SndfileLibrary* sf = sndfile_library(&why);
    // With a null handle sf_strerror reports the error of the last failed open, which left no
    // handle to ask.
    return sf != nullptr ? sf->sf_strerror(nullptr) : why;
}
