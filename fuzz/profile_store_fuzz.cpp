// Any bytes as an INI file: reads never fail, a save keeps the bytes it did not set,
// and a written key reads back as written while every other key keeps its value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/profile_store.h"

namespace {

struct Name {
    const char* section;
    const char* key;
};

const Name names[] = {
    {"Orvastel", "Volume"}, {"orvastel", "PATCHPATH"}, {"winaudio", "PlayRate"}, {"waveout", "Stereo"},
    {"s", "k"},             {"", "k"},                 {"[", "x"},               {"a b", "c d"},
};
constexpr size_t NAME_COUNT = sizeof names / sizeof names[0];

const std::string& ini_file()
{
    static const std::string path = fuzz_temp_dir() + "/fuzz.ini";
    return path;
}

std::string read_bytes(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        std::abort();
    std::string bytes;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    std::fclose(file);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const Name& target = names[data[0] % NAME_COUNT];
    // The value: up to 32 bytes, with what a value can never hold left out.
    const size_t value_size = std::min<size_t>(data[1] % 33, size - 2);
    std::string value;
    for (size_t i = 0; i < value_size; ++i) {
        const char c = static_cast<char>(data[2 + i]);
        if (c != '\n' && c != '\r' && c != '\0')
            value += c;
    }
    const std::string bytes(reinterpret_cast<const char*>(data) + 2 + value_size, size - 2 - value_size);

    const std::string& path = ini_file();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);

    std::optional<std::string> before[NAME_COUNT];
    for (size_t i = 0; i < NAME_COUNT; ++i) {
        (void)read_profile_int(path.c_str(), names[i].section, names[i].key, 5);
        (void)read_profile_string(path.c_str(), names[i].section, names[i].key, "d", 63);
        Profile profile;
        if (load_profile(path.c_str(), profile) != 0)
            std::abort();
        before[i] = find_profile_value(profile, names[i].section, names[i].key);
    }

    // A save that sets nothing gives back the very bytes, whatever their line ends.
    if (write_profile_strings(path.c_str(), {}) != 0 || read_bytes(path) != bytes)
        std::abort();

    if (write_profile_string(path.c_str(), target.section, target.key, value) != 0)
        std::abort();
    Profile after;
    if (load_profile(path.c_str(), after) != 0)
        std::abort();
    for (size_t i = 0; i < NAME_COUNT; ++i) {
        const std::optional<std::string> now = find_profile_value(after, names[i].section, names[i].key);
        if (&names[i] == &target) {
            if (now != value)
                std::abort();
        } else if (now != before[i]) {
            std::abort();
        }
    }
    return 0;
}
