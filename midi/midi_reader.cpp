#include "midi/midi_reader.h"

#include "engine/control_interface.h"

MidiEvent* parse_midi_file(FILE*, int32_t* event_count, int32_t* song_length)
{
    // Reading arrives with the MIDI input; until then every file fails, and says so.
    *event_count = 0;
    *song_length = 0;
    control_interface->message("MIDI file reading is not available in this build");
    return nullptr;
}
