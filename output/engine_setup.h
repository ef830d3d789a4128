// Creating and destroying an engine: the one way a front end gets one, with its
// driver records filled in.
#pragma once
#include <memory>

struct Engine;

// Releases everything the engine owns (instruments, bank tables, the patch path list,
// the wave-out driver's kept device), then the engine.
struct EngineDeleter {
    void operator()(Engine* engine) const;
};
using EngineHandle = std::unique_ptr<Engine, EngineDeleter>;

class PatchCache;

// A new engine in its start-up state, its drivers installed (the two of the INI file,
// the encoder and the stream) and none current. It
// keeps prepared patch data in `shared`, which must outlive it, or in a cache of its own.
[[nodiscard]] EngineHandle create_engine(PatchCache* shared = nullptr);
