#include "platform/executable_path.h"

#include <unistd.h>

std::string executable_path()
{
    // readlink neither terminates nor reports truncation: grow until the name fits.
    std::string path(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < path.size()) {
            path.resize(static_cast<size_t>(n));
            return path;
        }
        if (path.size() >= 65536)
            return {};
        path.resize(path.size() * 2);
    }
}
