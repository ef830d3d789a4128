#include "engine/playback.h"

#include "engine/control_interface.h"

int play_events(MidiEvent*, int32_t)
{
    control_interface->message("Playback is not available in this build");
    return CC_ERROR;
}
