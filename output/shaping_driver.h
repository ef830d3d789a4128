// The shaping driver: in front of the driver that writes when an output is cut to a
// length (--max-seconds) or its trailing silence is left out (--trim-silence). Frames
// past the limit are dropped, and silent frames are held back until sound follows them,
// so that a file ends at its last sound. Its state is engine.shaping.
#pragma once
#include <cstdint>

struct Engine;
struct OutputDriver;

// Makes `driver` current, behind the shaping driver when `frame_limit` (frames; negative:
// none) or `trim` asks for it; the driver to open and close stays `driver`. Starts the
// output's count afresh.
void choose_writer(Engine& engine, OutputDriver& driver, int64_t frame_limit, bool trim);
// Makes `driver` current again without the shaping driver; what it held back is left out.
void end_shaping(Engine& engine, OutputDriver& driver);
// The driver that writes: the one behind the shaping driver, else the current one.
const OutputDriver* writing_driver(const Engine& engine);
