// The reverb stage every block passes on its way to the output driver: eight taps
// on a feedback delay line.
#pragma once
#include <cstdint>

struct Engine;

// Places the taps for the current reverb time and output format, and clears the line.
void reverb_init(Engine& engine);

// Hands the block to the current driver's write, through the reverb when it is on
// (which replaces the block's values in place).
void write_block(Engine& engine, int32_t* buffer, int32_t frames);
