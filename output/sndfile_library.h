// libsndfile, loaded at run time on the first compressed output: a run that writes WAV
// maps none of it, nor the FLAC, Vorbis, Opus and MP3 libraries it brings. Only the
// types come from its header; the calls go through this table, under their own names.
#pragma once
#include <sndfile.h>

#include <cstddef>

struct SndfileLibrary {
    decltype(&::sf_open_virtual) sf_open_virtual;
    decltype(&::sf_command) sf_command;
    decltype(&::sf_writef_int) sf_writef_int;
    decltype(&::sf_close) sf_close;
    decltype(&::sf_error) sf_error;
    decltype(&::sf_strerror) sf_strerror;
    decltype(&::sf_error_number) sf_error_number;
    decltype(&::sf_set_string) sf_set_string;
};

inline constexpr const char* SNDFILE_LIBRARY_NAME = "libsndfile.so.1";

// The table, loaded at the first call and kept for the process; null when libsndfile
// cannot be loaded, and then `why` (if given) says why and what to install.
const SndfileLibrary* sndfile_library(const char** why = nullptr);

// Loads the table from the library `name` (tests name others); false, with why in
// `why`, when it cannot be loaded or lacks an entry.
bool load_sndfile_library(const char* name, SndfileLibrary& table, char* why, size_t why_size);

// Why the last encoder open failed: libsndfile's reason, or why it could not be loaded.
const char* sndfile_open_error();
