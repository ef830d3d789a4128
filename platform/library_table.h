// A library opened at run time for a table of its functions, so that a run maps it only
// when it needs it. Every entry or none: a library that lacks one is not the one we know.
#pragma once
#include <cstddef>

class LibraryTable {
public:
    // Opens `name`. The texts end the message in `why` when it fails: what to install to
    // get the library at all, and a version that has every entry.
    LibraryTable(const char* name, const char* install_hint, const char* version_hint, char* why, size_t why_size);
    [[nodiscard]] bool opened() const { return handle_ != nullptr; }
    // Resolves `symbol` into `entry`; false, with why, when the library lacks it.
    template <typename F>
    [[nodiscard]] bool bind(F& entry, const char* symbol)
    {
        entry = reinterpret_cast<F>(resolve(symbol));
        return entry != nullptr;
    }

private:
    void* resolve(const char* symbol);
    void* handle_;
    const char* name_;
    const char* version_hint_;
    char* why_;
    size_t why_size_;
};

// The process's one copy of a table, loaded by `load` from `name` at the first call from
// any thread and kept; null when it cannot be, and then `why` (if given) says why.
template <typename Table, bool (*load)(const char* name, Table&, char* why, size_t why_size)>
const Table* process_table(const char* name, const char** why)
{
    struct Loaded {
        Table table{};
        bool ok = false;
        char why[512] = "";
    };
    static const Loaded loaded = [&] {
        Loaded l;
        l.ok = load(name, l.table, l.why, sizeof l.why);
        return l;
    }();
    if (!loaded.ok && why != nullptr)
        *why = loaded.why;
    return loaded.ok ? &loaded.table : nullptr;
}
