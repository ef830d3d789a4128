// Note events: claiming, releasing and cutting voices.
#pragma once
#include <array>
#include <cstdint>

#include "midi/midi_event.h"
#include "records/voice.h"


void note_on(const MidiEvent& event);
void note_off(const MidiEvent& event);
void key_pressure(const MidiEvent& event);
void release_sustained(int32_t channel);
void all_notes_off(int32_t channel);
void all_sounds_off(int32_t channel);
void clear_voices();

void start_voice(const MidiEvent& event, Voice& voice);
void release_voice(Voice& voice);

// PAN_LEFT, PAN_RIGHT, PAN_CENTRE or PAN_BOTH for a panning on the current output.
int32_t pan_mode_for(int32_t panning);
