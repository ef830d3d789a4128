/*
 * Loads libsndfile at run time and hands out a table of its entry points. The first request does
 * the loading, and its outcome, good or bad, is kept for the rest of the process, so a library
 * installed meanwhile is found only after a restart. A caller gets either the complete table or
 * null with a reason.
 */
#include "cli/sndfile_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <type_traits>

namespace {

struct Loaded {
    SndfileLibrary table{};
    bool ok = false;
    char why[512] = "";
};

Loaded load()
{
    Loaded l;
    l.ok = load_sndfile_library(SNDFILE_LIBRARY_NAME, l.table, l.why, sizeof l.why);
    return l;
}

}  // namespace

bool load_sndfile_library(const char* name, SndfileLibrary& t, char* why, size_t why_size)
{
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::snprintf(why, why_size, "%s: install libsndfile to write FLAC, Ogg and MP3 (Debian: libsndfile1)",
                      dlerror());
        return false;
    }
    // Every entry or none: a library without one of them is not the libsndfile we know.
    const auto bind = [&](auto& entry, const char* symbol) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(handle, symbol));
        if (entry == nullptr)
            std::snprintf(why, why_size, "%s has no %s: install libsndfile 1.1 or later (Debian: libsndfile1)", name,
                          symbol);
        return entry != nullptr;
    };
    // The chain stops at the first missing symbol, so `why` names that one and the later entries
    // stay unset.
    return bind(t.sf_open_virtual, "sf_open_virtual") && bind(t.sf_command, "sf_command") &&
           bind(t.sf_writef_int, "sf_writef_int") && bind(t.sf_close, "sf_close") && bind(t.sf_error, "sf_error") &&
           bind(t.sf_strerror, "sf_strerror") && bind(t.sf_error_number, "sf_error_number");
}

const SndfileLibrary* sndfile_library(const char** why)
{
    static const Loaded loaded = load();
    // The text lives in the static object, so the pointer stays valid after the return.
    if (!loaded.ok && why != nullptr)
        *why = loaded.why;
    return loaded.ok ? &loaded.table : nullptr;
}

const char* sndfile_open_error()
{
    const char* why = "";
    const SndfileLibrary* sf = sndfile_library(&why);
    // With no handle to ask, libsndfile reports on the last open that failed.
    return sf != nullptr ? sf->sf_strerror(nullptr) : why;
}
