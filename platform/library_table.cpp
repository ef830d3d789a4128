/*
 * Opens a shared library by name and looks up its functions one by one, writing the reason for a
 * failure into the caller's buffer.
 */
#include "platform/library_table.h"

#include <dlfcn.h>

#include <cstdio>

// Never closed: the library's threads may outlive the calls that started them.
LibraryTable::LibraryTable(const char* name, const char* install_hint, const char* version_hint, char* why,
                           size_t why_size)
    : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)), name_(name), version_hint_(version_hint), why_(why),
      why_size_(why_size)
{
    if (handle_ == nullptr)
        std::snprintf(why_, why_size_, "%s: %s", dlerror(), install_hint);
}

void* LibraryTable::resolve(const char* symbol)
{
    // Needs opened() to be true: a null handle would make dlsym search the program's global scope.
    void* entry = dlsym(handle_, symbol);
    if (entry == nullptr)
        std::snprintf(why_, why_size_, "%s has no %s: %s", name_, symbol, version_hint_);
    return entry;
}
