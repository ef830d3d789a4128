/*
 * Overwrites a channel with a whole new value, so no field survives a reset; program comes from
 * engine.default_program, which must be set first.
 */
#include "records/engine_state.h"

#include "records/engine.h"

void reset_channel(Engine& engine, Channel& channel)
{
    channel = Channel{
        .bank = 0,
        .program = engine.default_program,
        .volume = 90,
        .expression = 127,
        .panning = -1,
        .sustain = 0,
        .pitch_bend = 8192,
        .bend_range = 2,
        .bend_factor = 0.0,
    };
}

void reset_all_channels(Engine& engine)
{
    for (Channel& channel : engine.channels)
        reset_channel(engine, channel);
}
