// orvastel-patchgen: writes the bundled patch set, its configuration file and,
// optionally, an Orvastel.ini that points at them.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "tools/patch_set.h"

namespace {

constexpr const char* CONFIG_NAME = "orvastel.cfg";

// The settings' defaults, except the patch location and a format that suits the
// bundled set (44100 Hz, an envelope rate that divides it, 64 voices), for playing
// and for WAV files alike.
std::string ini_text(const std::string& patch_dir)
{
    return "[Orvastel]\n"
           "Debug=0\n"
           "OnTop=0\n"
           "PatchPath=" + patch_dir + "\n"
           "PatchConfig=" + patch_dir + "/" + CONFIG_NAME + "\n"
           "Volume=70\n"
           "FastAttack=0\n"
           "Sustain=0\n"
           "Normalize=0\n"
           "OutputPath=\n"
           "Buffers=3\n"
           "Effects=0\n"
           "ReverbVol=40\n"
           "ReverbTime=50\n"
           "[winaudio]\n"
           "PlayRate=44100\n"
           "Stereo=1\n"
           "16Bit=1\n"
           "EnvelopeRate=1225\n"
           "Polyphony=64\n"
           "[waveout]\n"
           "PlayRate=44100\n"
           "Stereo=1\n"
           "16Bit=1\n"
           "EnvelopeRate=1225\n"
           "Polyphony=64\n";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--ini") == 0)) {
        std::fprintf(stderr, "usage: orvastel-patchgen PATCH_DIR [--ini INI_FILE]\n");
        return 2;
    }
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::absolute(argv[1], error);
    if (error || (std::filesystem::create_directories(dir, error), error)) {
        std::fprintf(stderr, "orvastel-patchgen: cannot create %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    if (write_patch_set(dir.string(), CONFIG_NAME) != 0)
        return 1;
    if (argc == 4) {
        const std::string text = ini_text(dir.string());
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(argv[3], "wb"), std::fclose);
        if (!f || std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0) {
            std::fprintf(stderr, "orvastel-patchgen: cannot write %s\n", argv[3]);
            return 1;
        }
    }
    return 0;
}
