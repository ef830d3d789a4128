#include "cli/inputs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "orvastel/orvastel.h"

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

std::string joined(const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool is_directory(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The MIDI files under `root`/`relative`, as paths relative to `root`. A directory
// that cannot be listed, an entry that cannot be examined (a name past the path limit,
// a folder that can be listed but not searched) and a MIDI name on anything but a file
// (a FIFO, a device: an open would wait on it) are one failure line each; the rest of
// the tree is still searched.
void search(const std::string& root, const std::string& relative, std::vector<std::string>& found,
            std::vector<std::string>& failures)
{
    const std::string here = relative.empty() ? root : joined(root, relative);
    DIR* directory = ::opendir(here.c_str());
    if (directory == nullptr) {
        failures.push_back(here + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string inner = relative.empty() ? name : relative + "/" + name;
        const std::string path = joined(root, inner);
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT)   // (gone since it was listed: nothing to render)
                failures.push_back(path + ": " + std::strerror(errno));
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            search(root, inner, found, failures);
            continue;
        }
        if (!is_midi_name(name))
            continue;
        if (S_ISLNK(status.st_mode)) {
            // A link to a file counts; a link to a directory is not followed; a dangling
            // one is rendered, so that it is told as not found.
            if (::stat(path.c_str(), &status) != 0) {
                if (errno == ENOENT)
                    found.push_back(inner);
                else
                    failures.push_back(path + ": " + std::strerror(errno));
                continue;
            }
            if (S_ISDIR(status.st_mode))
                continue;
        }
        if (S_ISREG(status.st_mode))
            found.push_back(inner);
        else
            failures.push_back(path + ": not a regular file");
    }
}

}  // namespace

std::string output_base_name(const std::string& input, const char* extension, bool keep_extension)
{
    if (input == "-")
        return std::string("stdin") + extension;
    const size_t slash = input.rfind('/');
    std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0 && !keep_extension)
        base.resize(dot);
    return base + extension;
}

bool is_midi_name(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    const std::string extension = lower(name.substr(dot));
    return extension == ".mid" || extension == ".midi" || extension == ".kar" || extension == ".rmi";
}

InputList collect_inputs(const std::vector<std::string>& arguments, const std::string& output_dir,
                         const char* extension, bool keep_extension)
{
    InputList list;
    for (const std::string& argument : arguments) {
        if (argument == "-" || !is_directory(argument)) {
            list.jobs.push_back({.input = argument,
                                 .output = joined(output_dir, output_base_name(argument, extension, keep_extension)),
                                 .source = argument == "-" ? std::string() : orvastel::absolute_song_path(argument)});
            continue;
        }
        std::vector<std::string> found;
        const size_t failures_before = list.failures.size();
        search(argument, "", found, list.failures);
        std::sort(found.begin(), found.end());
        // A folder named to be rendered that gives nothing (an unmounted share) fails.
        if (found.empty() && list.failures.size() == failures_before)
            list.failures.push_back(argument + ": no MIDI files (.mid, .midi, .kar, .rmi) in it");
        for (const std::string& relative : found) {
            const size_t slash = relative.rfind('/');
            const std::string subdirectory = slash == std::string::npos ? "" : relative.substr(0, slash);
            const std::string input = joined(argument, relative);
            list.jobs.push_back({.input = input,
                                 .output = joined(joined(output_dir, subdirectory), output_base_name(relative, extension, keep_extension)),
                                 .source = orvastel::absolute_song_path(input)});
        }
    }
    return list;
}

std::string create_output_directories(const std::string& output)
{
    const size_t last = output.rfind('/');
    if (last == std::string::npos || last == 0)
        return "";
    const std::string parent = output.substr(0, last);
    if (is_directory(parent))
        return "";
    // Each level in turn; another worker creating the same level first is no failure.
    for (size_t at = parent.find('/', 1); ; at = parent.find('/', at + 1)) {
        const std::string level = parent.substr(0, at);
        if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST)
            return level + ": " + std::strerror(errno);
        if (at == std::string::npos)
            break;
    }
    if (!is_directory(parent))
        return parent + ": " + std::strerror(ENOTDIR);
    return "";
}
