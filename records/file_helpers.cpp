#include "records/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/output_driver.h"

PatchPath* patch_path_list = nullptr;
char found_path[FOUND_PATH_SIZE] = "";
int path_list_error = 0;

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

FILE* open_noting_error(const char* path)
{
    FILE* file = open_for_reading(path);
    if (file == nullptr && path_list_error == 0 && errno != ENOENT && errno != ENOTDIR) {
        // A directory refused is still, first of all, a directory.
        struct stat status;
        const int error = errno;
        path_list_error = ::stat(path, &status) == 0 && S_ISDIR(status.st_mode) ? EISDIR : error;
    }
    return file;
}

}  // namespace

void add_patch_path(const char* directory)
{
    const size_t n = std::strlen(directory);
    auto* node = static_cast<PatchPath*>(checked_alloc(static_cast<int32_t>(sizeof(PatchPath))));
    node->directory = static_cast<char*>(checked_alloc(static_cast<int32_t>(n + 1)));
    std::memcpy(node->directory, directory, n + 1);
    node->next = patch_path_list;
    patch_path_list = node;
}

FILE* open_with_path_list(const char* name)
{
    if (name == nullptr || *name == '\0') {
        error_box("Open FAILED.  No filename given");
        return nullptr;
    }
    path_list_error = 0;
    const size_t name_length = std::strlen(name);
    const size_t given = std::min<size_t>(name_length, AS_GIVEN_PATH_MAX);
    std::memcpy(found_path, name, given);
    found_path[given] = '\0';
    if (FILE* file = open_noting_error(found_path))
        return file;

    if (name[0] != '/') {
        for (const PatchPath* p = patch_path_list; p != nullptr; p = p->next) {
            const size_t dir_length = std::strlen(p->directory);
            const bool add_slash = dir_length > 0 && p->directory[dir_length - 1] != '/';
            // A combination longer than the buffer cannot name a file here; skip it.
            if (dir_length + add_slash + name_length >= FOUND_PATH_SIZE)
                continue;
            std::memcpy(found_path, p->directory, dir_length);
            size_t at = dir_length;
            if (add_slash)
                found_path[at++] = '/';
            std::memcpy(found_path + at, name, name_length + 1);
            if (FILE* file = open_noting_error(found_path))
                return file;
        }
    }
    found_path[0] = '\0';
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

namespace {
AllocateFunction allocate_memory = std::malloc;
bool out_of_memory = false;   // the failure path is running
}  // namespace

void set_allocate_function(AllocateFunction allocate) { allocate_memory = allocate; }

void* checked_alloc(int32_t size)
{
    void* memory = size >= 0 ? allocate_memory(size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
    if (memory != nullptr)
        return memory;
    // Closing the output may allocate; failing again there must not start over.
    if (out_of_memory)
        std::abort();
    out_of_memory = true;
    error_box("Unable to allocate enough memory");
    if (control_interface != nullptr && control_interface->close != nullptr)
        control_interface->close();
    if (current_output != nullptr) {
        current_output->discard();
        current_output->close();
    }
    std::abort();
}
