#include "records/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/messages.h"
#include "records/engine.h"

namespace {

// Opened without waiting: a FIFO that no program writes would block the open for good.
// Reads wait as usual afterwards (a FIFO without a writer then reads as empty).
FILE* open_for_reading(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    const int flags = ::fcntl(fd, F_GETFL);
    FILE* file = flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

FILE* open_noting_error(Engine& engine, const char* path)
{
    FILE* file = open_for_reading(path);
    if (file == nullptr && engine.path_list_error == 0 && errno != ENOENT && errno != ENOTDIR) {
        // A directory refused is still, first of all, a directory.
        struct stat status;
        const int error = errno;
        engine.path_list_error = ::stat(path, &status) == 0 && S_ISDIR(status.st_mode) ? EISDIR : error;
    }
    return file;
}

}  // namespace

void add_patch_path(Engine& engine, const char* directory)
{
    const size_t n = std::strlen(directory);
    auto* node = static_cast<PatchPath*>(checked_alloc(engine, static_cast<int32_t>(sizeof(PatchPath))));
    node->directory = static_cast<char*>(checked_alloc(engine, static_cast<int32_t>(n + 1)));
    std::memcpy(node->directory, directory, n + 1);
    node->next = engine.patch_path_list;
    engine.patch_path_list = node;
}

FILE* open_with_path_list(Engine& engine, const char* name)
{
    if (name == nullptr || *name == '\0') {
        error_box("Open FAILED.  No filename given");
        return nullptr;
    }
    engine.path_list_error = 0;
    const size_t name_length = std::strlen(name);
    const size_t given = std::min<size_t>(name_length, AS_GIVEN_PATH_MAX);
    std::memcpy(engine.found_path, name, given);
    engine.found_path[given] = '\0';
    if (FILE* file = open_noting_error(engine, engine.found_path))
        return file;

    if (name[0] != '/') {
        for (const PatchPath* p = engine.patch_path_list; p != nullptr; p = p->next) {
            const size_t dir_length = std::strlen(p->directory);
            const bool add_slash = dir_length > 0 && p->directory[dir_length - 1] != '/';
            // A combination longer than the buffer cannot name a file here; skip it.
            if (dir_length + add_slash + name_length >= FOUND_PATH_SIZE)
                continue;
            std::memcpy(engine.found_path, p->directory, dir_length);
            size_t at = dir_length;
            if (add_slash)
                engine.found_path[at++] = '/';
            std::memcpy(engine.found_path + at, name, name_length + 1);
            if (FILE* file = open_noting_error(engine, engine.found_path))
                return file;
        }
    }
    engine.found_path[0] = '\0';
    return nullptr;
}

void skip_bytes(FILE* file, uint32_t count)
{
    unsigned char scratch[1024];
    while (count != 0) {
        const uint32_t step = std::min<uint32_t>(count, sizeof scratch);
        // At the end of the file the rest reads nothing either, so stop early; the
        // caller's next read reports the short file.
        if (std::fread(scratch, 1, step, file) != step)
            return;
        count -= step;
    }
}

void* checked_alloc(Engine& engine, int32_t size)
{
    void* memory = size >= 0 ? engine.allocate(size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
    if (memory != nullptr)
        return memory;
    // Closing the output may allocate; failing again there must not start over.
    if (engine.out_of_memory)
        std::abort();
    engine.out_of_memory = true;
    error_box("Unable to allocate enough memory");
    if (engine.control_interface != nullptr && engine.control_interface->close != nullptr)
        engine.control_interface->close();
    if (engine.current_output != nullptr) {
        engine.current_output->discard(engine);
        engine.current_output->close(engine);
    }
    std::abort();
}
