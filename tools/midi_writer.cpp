/*
 * Assembles Standard MIDI Files as byte strings. Each MidiTrack call appends one event, its delta
 * time first, to the track's bytes and returns the track so that calls can be chained; midi_file
 * then puts a header before the tracks, and rmid_file can wrap the result in a RIFF container.
 * Events are stored in call order and the end marker is not added automatically, so end() has to
 * be called last.
 */
#include "tools/midi_writer.h"

// Seven bits per byte, highest group first, with the top bit set on all but the last byte: 200
// becomes 0x81 0x48. Zero still gives one byte.
std::string vlq(uint32_t value)
{
    std::string out(1, static_cast<char>(value & 127));
    while ((value >>= 7) != 0)
        out.insert(out.begin(), static_cast<char>(0x80 | (value & 127)));
    return out;
}

std::string be16(uint32_t value)
{
    return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string be32(uint32_t value)
{
    return be16(value >> 16) + be16(value & 0xFFFF);
}

namespace {

std::string le32(uint32_t value)
{
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}

}  // namespace

MidiTrack& MidiTrack::running_status(bool on)
{
    running_ = on;
    return *this;
}

MidiTrack& MidiTrack::channel_message(uint32_t delta, int status, int data1, int data2, bool two_bytes)
{
    bytes_ += vlq(delta);
    if (!running_ || status != last_status_)
        bytes_ += static_cast<char>(status);
    // Recorded even while running status is off, so switching it on in mid-track can already drop
    // the next status byte if it is the same.
    last_status_ = status;
    bytes_ += static_cast<char>(data1);
    if (two_bytes)
        bytes_ += static_cast<char>(data2);
    return *this;
}

MidiTrack& MidiTrack::note_on(uint32_t delta, int channel, int key, int velocity)
{
    return channel_message(delta, 0x90 | channel, key, velocity, true);
}

// The channel must be 0 to 15. A larger one would reach into the message type: 0x80 | 16 is 0x90,
// a note-on.
MidiTrack& MidiTrack::note_off(uint32_t delta, int channel, int key, int velocity)
{
    return channel_message(delta, 0x80 | channel, key, velocity, true);
}

MidiTrack& MidiTrack::key_pressure(uint32_t delta, int channel, int key, int pressure)
{
    return channel_message(delta, 0xA0 | channel, key, pressure, true);
}

MidiTrack& MidiTrack::controller(uint32_t delta, int channel, int number, int value)
{
    return channel_message(delta, 0xB0 | channel, number, value, true);
}

MidiTrack& MidiTrack::program(uint32_t delta, int channel, int program)
{
    return channel_message(delta, 0xC0 | channel, program, 0, false);
}

MidiTrack& MidiTrack::channel_pressure(uint32_t delta, int channel, int pressure)
{
    return channel_message(delta, 0xD0 | channel, pressure, 0, false);
}

MidiTrack& MidiTrack::pitch_bend(uint32_t delta, int channel, int value)
{
    // The low seven bits go first: the centre, 8192, is sent as 0 and 64.
    return channel_message(delta, 0xE0 | channel, value & 127, (value >> 7) & 127, true);
}

// Only the low 24 bits are kept; 600000, or 100 bpm, is stored as 09 27 C0.
MidiTrack& MidiTrack::tempo(uint32_t delta, uint32_t microseconds)
{
    return meta(delta, 0x51, std::string{static_cast<char>(microseconds >> 16), static_cast<char>(microseconds >> 8),
                                         static_cast<char>(microseconds)});
}

MidiTrack& MidiTrack::meta(uint32_t delta, int type, const std::string& data)
{
    bytes_ += vlq(delta) + '\xFF' + static_cast<char>(type) + vlq(static_cast<uint32_t>(data.size())) + data;
    return *this;
}

MidiTrack& MidiTrack::sysex(uint32_t delta, const std::string& data)
{
    bytes_ += vlq(delta) + '\xF0' + vlq(static_cast<uint32_t>(data.size())) + data;
    return *this;
}

MidiTrack& MidiTrack::end(uint32_t delta) { return meta(delta, 0x2F, ""); }

MidiTrack& MidiTrack::raw(const std::string& bytes)
{
    bytes_ += bytes;
    return *this;
}

std::string midi_file(int format, int division, const std::vector<MidiTrack>& tracks, int claimed_tracks)
{
    // A negative claim means the real count. Any other value, 0 included, goes into the header as
    // given, while all tracks are still written.
    const int claimed = claimed_tracks < 0 ? static_cast<int>(tracks.size()) : claimed_tracks;
    std::string out = "MThd" + be32(6) + be16(static_cast<uint32_t>(format)) + be16(static_cast<uint32_t>(claimed)) +
                      be16(static_cast<uint32_t>(division) & 0xFFFF);
    for (const MidiTrack& t : tracks)
        out += "MTrk" + be32(static_cast<uint32_t>(t.bytes().size())) + t.bytes();
    return out;
}

// The RIFF size covers "RMID" and both chunks but not its own eight-byte header, so it is the MIDI
// file's size plus 24 in either order.
std::string rmid_file(const std::string& smf, bool data_first)
{
    const std::string data = "data" + le32(static_cast<uint32_t>(smf.size())) + smf;
    const std::string list = "LIST" + le32(4) + "INFO";
    const std::string body = "RMID" + (data_first ? data + list : list + data);
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}
