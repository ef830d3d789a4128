// Builds Standard MIDI Files byte for byte, so a test holds exactly the file that
// shows its case: tracks of timed events, running status on demand, meta and
// system-exclusive events, raw bytes, and the RMID container.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One track's events. Each event takes the delta time (ticks) before it.
class MidiTrack {
public:
    // With running status on, a status byte equal to the previous one is left out.
    MidiTrack& running_status(bool on);

    MidiTrack& note_on(uint32_t delta, int channel, int key, int velocity);
    MidiTrack& note_off(uint32_t delta, int channel, int key, int velocity = 64);
    MidiTrack& key_pressure(uint32_t delta, int channel, int key, int pressure);
    MidiTrack& controller(uint32_t delta, int channel, int number, int value);
    MidiTrack& program(uint32_t delta, int channel, int program);
    MidiTrack& channel_pressure(uint32_t delta, int channel, int pressure);
    MidiTrack& pitch_bend(uint32_t delta, int channel, int value);   // 0..16383
    MidiTrack& tempo(uint32_t delta, uint32_t microseconds_per_quarter);
    MidiTrack& meta(uint32_t delta, int type, const std::string& data);
    MidiTrack& sysex(uint32_t delta, const std::string& data);
    MidiTrack& end(uint32_t delta = 0);                              // end of track
    // Bytes as they stand (a delta time is not added).
    MidiTrack& raw(const std::string& bytes);

    const std::string& bytes() const { return bytes_; }

private:
    MidiTrack& channel_message(uint32_t delta, int status, int data1, int data2, bool two_bytes);
    std::string bytes_;
    bool running_ = false;
    int last_status_ = -1;
};

// A variable-length number as MIDI files store it.
std::string vlq(uint32_t value);
std::string be16(uint32_t value);
std::string be32(uint32_t value);

// "MThd" with the given fields, then one "MTrk" chunk per track. `claimed_tracks`
// below 0 claims the real number of tracks.
std::string midi_file(int format, int division, const std::vector<MidiTrack>& tracks, int claimed_tracks = -1);

// The RMID container; with `data_first` false a "LIST" chunk comes before "data".
std::string rmid_file(const std::string& smf, bool data_first = true);
