// Note events: claiming, releasing and cutting voices.
#pragma once
#include <array>
#include <cstdint>

#include "midi/midi_event.h"
#include "records/voice.h"

struct Engine;

void note_on(Engine& engine, const MidiEvent& event);
void note_off(Engine& engine, const MidiEvent& event);
void key_pressure(Engine& engine, const MidiEvent& event);
void release_sustained(Engine& engine, int32_t channel);
void all_notes_off(Engine& engine, int32_t channel);
void all_sounds_off(Engine& engine, int32_t channel);
void clear_voices(Engine& engine);

void start_voice(Engine& engine, const MidiEvent& event, Voice& voice);
void release_voice(Voice& voice);

// PAN_LEFT, PAN_RIGHT, PAN_CENTRE or PAN_BOTH for a panning on the current output.
int32_t pan_mode_for(Engine& engine, int32_t panning);
