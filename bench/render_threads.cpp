// Renders MIDI files on threads through the public interface, every renderer reading one
// set of shared patches, each song's samples written raw (no header) into OUTDIR. Beside
// `orvastel-render -j N`, which renders in worker processes, it shows what threads over
// shared patches would gain in wall time and memory.
//
//     render_threads THREADS PATCH_CONFIG OUTDIR FILE|DIR...
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvastel/orvastel.h"

namespace {

bool write_block(void* context, const unsigned char* bytes, size_t count)
{
    return std::fwrite(bytes, 1, count, static_cast<FILE*>(context)) == count;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: render_threads THREADS PATCH_CONFIG OUTDIR FILE...\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const std::string config = argv[2];
    const std::filesystem::path out = argv[3];
    // A directory stands for its .mid files, in sorted order.
    std::vector<std::string> files;
    for (int a = 4; a < argc; ++a) {
        if (!std::filesystem::is_directory(argv[a])) {
            files.emplace_back(argv[a]);
            continue;
        }
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(argv[a]))
            if (entry.path().extension() == ".mid")
                found.push_back(entry.path().string());
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    std::filesystem::create_directories(out);

    orvastel::Settings settings;   // as the bundled settings file: 64 voices
    settings.polyphony = 64;
    const auto patches = orvastel::make_shared_patches();
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            std::string error;
            const auto renderer = orvastel::Renderer::create(settings, error, patches);
            if (renderer != nullptr)
                renderer->add_patch_path(std::filesystem::path(config).parent_path().string());
            if (renderer == nullptr || !renderer->load_patch_config(config, error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                ++failures;
                return;
            }
            for (size_t i = next++; i < files.size(); i = next++) {
                const std::string name = (out / std::filesystem::path(files[i]).stem()).string() + ".raw";
                FILE* file = std::fopen(name.c_str(), "wb");
                if (file == nullptr || renderer->render_file(files[i], write_block, file, error) != orvastel::RENDER_FINISHED) {
                    std::fprintf(stderr, "%s: %s\n", files[i].c_str(), error.c_str());
                    ++failures;
                }
                if (file != nullptr)
                    std::fclose(file);
            }
        });
    for (std::thread& w : workers)
        w.join();
    return failures == 0 ? 0 : 1;
}
