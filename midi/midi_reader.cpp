/*
 * Decodes a Standard MIDI File from a stdio stream into one linked list ordered by tick, then
 * hands the list to build_event_list, which returns the timed array. parse_midi_file checks the
 * header and runs parse_track for each track; parse_track links in the nodes that read_event
 * decodes. The steps share engine.reader: the stream, the tick reached, the running status, the
 * controller selectors and the list head. A failing step returns at once, parse_midi_file records
 * the reason in engine.reader.failure, and midi_read_failure and midi_failure_text give it to the
 * front end.
 */
#include "midi/midi_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "midi/event_builder.h"
#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/file_helpers.h"

namespace {

// The event pointer holds a node only with READ_EVENT; the other two results leave nothing for the
// caller to free.
enum ReadResult { READ_EVENT, READ_END_OF_TRACK, READ_FAILED };

// Called at once after the failing step, while errno still tells why: a stream in
// error is a system failure whatever the step made of the bytes it got.
void record_failure(Engine& engine, MidiFailureKind kind, int32_t track = 0, int32_t track_count = 0)
{
    // Copied first, because any later library call may overwrite errno.
    const int error = errno;
    // A system failure drops the track numbers and takes EIO when errno was 0, so its error is
    // never 0 here. The missing-header flag is passed on only with MIDI_FAILURE_DAMAGED, as only
    // that wording uses it.
    if (engine.reader.stream != nullptr && std::ferror(engine.reader.stream))
        engine.reader.failure = MidiFailure{MIDI_FAILURE_SYSTEM, 0, 0, false, error != 0 ? error : EIO};
    else
        engine.reader.failure = MidiFailure{kind, track, track_count, kind == MIDI_FAILURE_DAMAGED && engine.reader.not_a_track, 0};
}

// A missing byte reads as 0; the next status read then fails.
uint8_t read_byte(Engine& engine)
{
    const int c = std::fgetc(engine.reader.stream);
    return c == EOF ? 0 : static_cast<uint8_t>(c);
}

// A short read returns false and may leave the buffer partly filled, so callers must not use it
// then.
bool read_exact(Engine& engine, void* buffer, size_t n) { return std::fread(buffer, 1, n, engine.reader.stream) == n; }

// Most significant byte first, for n up to 4: the bytes 01 E0 give 1 * 256 + 224 = 480.
uint32_t big_endian(const unsigned char* p, int32_t n)
{
    uint32_t v = 0;
    for (int32_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// A variable-length number, low 32 bits kept; false when the file ends inside it.
bool read_number(Engine& engine, uint32_t& value)
{
    value = 0;
    for (;;) {
        const int b = std::fgetc(engine.reader.stream);
        if (b == EOF)
            return false;
        // Seven bits per byte, highest group first, with the top bit set on all but the last. For
        // 81 48 the value is 1, shifted to 128, then 128 + 72 = 200.
        value += static_cast<uint32_t>(b & 127);
        if (!(b & 128))
            return true;
        value <<= 7;
    }
}

TrackEvent* new_event(Engine& engine, uint8_t type, uint8_t channel, uint8_t data1, uint8_t data2)
{
    // Stamped with the track time reached so far, so the delta must be added before this is
    // called. The node belongs to the caller until parse_track links it.
    auto* e = static_cast<TrackEvent*>(checked_alloc(engine, static_cast<int32_t>(sizeof(TrackEvent))));
    *e = TrackEvent{nullptr, engine.reader.track_time, channel, type, data1, data2};
    return e;
}

// The event of a controller, or null for one the engine does not use.
TrackEvent* controller_event(Engine& engine, uint8_t channel, uint8_t c, uint8_t v)
{
    switch (c) {
    case 0: return new_event(engine, EV_BANK, channel, v, 0);
    // Only a zero makes an event, which asks for bank 0; another value leaves the bank as it was.
    case 32: return v == 0 ? new_event(engine, EV_BANK, channel, 0, 0) : nullptr;
    case 6:
        // Data entry acts on the parameter selected last on this channel. With both selectors 0 it
        // sets the bend range: controllers 101 = 0, 100 = 0, 6 = 12 give EV_BEND_RANGE with 12.
        // With both at 127, the null selection, the range goes back to 2 whatever the value.
        if (engine.reader.selector_a[channel] == 0 && engine.reader.selector_b[channel] == 0)
            return new_event(engine, EV_BEND_RANGE, channel, v, 0);
        if (engine.reader.selector_a[channel] == 127 && engine.reader.selector_b[channel] == 127)
            return new_event(engine, EV_BEND_RANGE, channel, 2, 0);
        return nullptr;
    case 7: return new_event(engine, EV_VOLUME, channel, v, 0);
    case 10: return new_event(engine, EV_PAN, channel, v, 0);
    case 11: return new_event(engine, EV_EXPRESSION, channel, v, 0);
    case 64: return new_event(engine, EV_SUSTAIN, channel, v, 0);
    case 98:
    // Selectors are only stored, for a later controller 6. Controllers 98 and 101 share one slot
    // and 99 and 100 the other, so the latest write counts whichever pair it came from.
    case 101: engine.reader.selector_a[channel] = v; return nullptr;
    case 99:
    case 100: engine.reader.selector_b[channel] = v; return nullptr;
    case 120: return new_event(engine, EV_ALL_SOUNDS_OFF, channel, v, 0);
    case 121: return new_event(engine, EV_RESET_CONTROLLERS, channel, v, 0);
    case 123: return new_event(engine, EV_ALL_NOTES_OFF, channel, v, 0);
    default: return nullptr;
    }
}

// Goes on past messages that make no event, so one call may consume several of them. On failure
// the stream stays wherever the reading stopped.
ReadResult read_event(Engine& engine, TrackEvent*& event)
{
    for (;;) {
        uint32_t delta = 0;
        if (!read_number(engine, delta))
            return READ_FAILED;
        // A track time past 31 bits would wrap the song's clock.
        if (static_cast<int64_t>(engine.reader.track_time) + delta > INT32_MAX) {
            // Lets parse_midi_file tell a song that is too long from a damaged track, since both
            // come back as READ_FAILED.
            engine.reader.too_long = true;
            return READ_FAILED;
        }
        // Added before the message is looked at, so the delta of a skipped message still moves the
        // events after it.
        engine.reader.track_time += static_cast<int32_t>(delta);

        const int status = std::fgetc(engine.reader.stream);
        if (status == EOF)
            return READ_FAILED;
        const auto s = static_cast<uint8_t>(status);
        // System exclusive data are passed over by their length. Neither these nor meta events
        // change the running status, so a data byte after them continues the last channel message.
        if (s == 0xF0 || s == 0xF7) {
            uint32_t length = 0;
            if (!read_number(engine, length))
                return READ_FAILED;
            skip_bytes(engine.reader.stream, length);
            continue;
        }
        if (s == 0xFF) {
            const uint8_t type = read_byte(engine);
            uint32_t length = 0;
            if (!read_number(engine, length))
                return READ_FAILED;
            // The track ends right after the length, with nothing skipped; the next chunk header
            // is read from there.
            if (type == 0x2F)
                return READ_END_OF_TRACK;
            if (type == 0x51) {   // always three bytes, whatever the length says
                // Separate declarators are evaluated in order, which keeps the bytes in file
                // order; reads placed in the argument list of one call would have no fixed order.
                const uint8_t high = read_byte(engine), middle = read_byte(engine), low = read_byte(engine);
                // The low byte travels in the channel field, where build_event_list picks it up:
                // 07 A1 20 becomes 7 * 65536 + 161 * 256 + 32 = 500000 microseconds.
                event = new_event(engine, EV_TEMPO, low, high, middle);
                return READ_EVENT;
            }
            skip_bytes(engine.reader.stream, length);
            continue;
        }

        uint8_t data1;
        // A status byte is remembered for the messages that follow without one: 0x93 gives channel
        // 3 and kind 1. A byte below 0x80 is itself the first data byte under the remembered
        // status, so it must not be read again.
        if (s & 0x80) {
            engine.reader.running_channel = s & 15;
            engine.reader.running_kind = (s >> 4) & 7;
            data1 = read_byte(engine) & 127;
        } else {
            data1 = s;
        }
        const uint8_t kind = engine.reader.running_kind, channel = engine.reader.running_channel;
        uint8_t data2 = 0;
        // Program change and channel pressure, kinds 4 and 5, carry one data byte; reading a
        // second would take the next delta for data.
        if (kind <= 3 || kind == 6)
            data2 = read_byte(engine) & 127;

        event = nullptr;
        switch (kind) {
        case 0: event = new_event(engine, EV_NOTE_OFF, channel, data1, data2); break;
        // A note-on with velocity 0 is a note-off by the MIDI standard.
        case 1: event = new_event(engine, data2 > 0 ? EV_NOTE_ON : EV_NOTE_OFF, channel, data1, data2); break;
        case 2: event = new_event(engine, EV_KEY_PRESSURE, channel, data1, data2); break;
        case 3: event = controller_event(engine, channel, data1, data2); break;
        case 4: event = new_event(engine, EV_PROGRAM, channel, data1, 0); break;
        case 6: event = new_event(engine, EV_PITCH_BEND, channel, data1, data2); break;
        default: break;   // channel pressure and other system messages
        }
        if (event != nullptr)
            return READ_EVENT;
    }
}

}  // namespace

// Running status and selectors otherwise carry over from track to track and from one parse to the
// next, as parse_midi_file does not clear them. Afterwards a data byte without a status reads as a
// note-off on channel 0, and controller 6 sets the bend range.
void reset_midi_reader_state(Engine& engine)
{
    engine.reader.running_channel = 0;
    engine.reader.running_kind = 0;
    engine.reader.selector_a.fill(0);
    engine.reader.selector_b.fill(0);
}

void free_track_events(TrackEvent* list)
{
    // The next pointer is taken before the node is freed. A null list does nothing.
    while (list != nullptr) {
        TrackEvent* next = list->next;
        std::free(list);
        list = next;
    }
}

namespace {

// Reads one "MTrk" chunk into the list: 0 at its end of track, -1 when the chunk
// header cannot be read, -2 for another chunk or a failed event read.
int parse_track(Engine& engine, bool append)
{
    engine.reader.track_time = 0;
    // The list must already hold its start node. Merging begins there at tick 0; appending begins
    // at the last node and its time, so the track follows the earlier ones.
    TrackEvent* at = engine.reader.list_head;
    if (append) {
        while (at->next != nullptr)
            at = at->next;
        engine.reader.track_time = at->time;
    }
    unsigned char header[8];
    if (!read_exact(engine, header, sizeof header))
        return -1;
    if (std::memcmp(header, "MTrk", 4) != 0) {
        // Changes only the wording of the failure, from a track that ends early to one without a
        // header.
        engine.reader.not_a_track = true;
        return -2;
    }
    for (;;) {
        TrackEvent* event = nullptr;
        switch (read_event(engine, event)) {
        case READ_FAILED: return -2;
        case READ_END_OF_TRACK: return 0;
        case READ_EVENT:
            // Track times never decrease, so the position only moves forward and one pass merges
            // the track. The strict comparison puts an event before those of earlier tracks at the
            // same tick, while events of this track keep their own order.
            while (at->next != nullptr && at->next->time < event->time)
                at = at->next;
            event->next = at->next;
            at->next = event;
            at = event;
            // build_event_list sizes its array by this count, so each linked node must be counted.
            ++engine.reader.track_event_count;
            break;
        }
    }
}

}  // namespace

// Reads from the stream's current position and leaves closing it to the caller. Null means
// failure, with the reason in engine.reader.failure; otherwise the caller owns the returned array.
MidiEvent* parse_midi_file(Engine& engine, FILE* file, int32_t* event_count, int32_t* song_length)
{
    engine.reader.stream = file;
    engine.reader.list_head = nullptr;
    engine.reader.track_event_count = 0;
    engine.reader.track_time = 0;
    engine.reader.too_long = false;
    engine.reader.not_a_track = false;
    engine.reader.failure = MidiFailure{};
    *event_count = 0;
    *song_length = 0;

    unsigned char id[4];
    if (!read_exact(engine, id, 4)) {
        record_failure(engine, MIDI_FAILURE_NOT_MIDI);
        return nullptr;
    }
    if (std::memcmp(id, "RIFF", 4) == 0) {
        // The MIDI data must start at byte 20: size, form, data chunk id and size, then "MThd".
        unsigned char prefix[20];
        if (!read_exact(engine, prefix, sizeof prefix)) {
            record_failure(engine, MIDI_FAILURE_NOT_MIDI);
            return nullptr;
        }
        // The prefix holds file bytes 4 to 23, so offset 16 is byte 20. From here both kinds of
        // file continue alike with the header length.
        std::memcpy(id, prefix + 16, 4);
    }
    unsigned char length_bytes[4];
    if (!read_exact(engine, length_bytes, 4)) {
        record_failure(engine, MIDI_FAILURE_NOT_MIDI);
        plain_error_box(std::ferror(file) ? "Error reading file" : "Not a MIDI file");
        return nullptr;
    }
    const uint32_t header_length = big_endian(length_bytes, 4);
    // Fewer than 6 bytes cannot hold the format, track count and division.
    if (std::memcmp(id, "MThd", 4) != 0 || header_length < 6) {
        record_failure(engine, MIDI_FAILURE_NOT_MIDI);
        plain_error_box("Not a MIDI file");
        return nullptr;
    }
    unsigned char fields[6] = {};
    const size_t got = std::fread(fields, 1, sizeof fields, file);
    (void)got;   // missing bytes read as 0; the file then fails at its first track
    const uint32_t format = big_endian(fields, 2);
    const uint32_t track_count = big_endian(fields + 2, 2);
    const auto division = static_cast<int16_t>(big_endian(fields + 4, 2));
    if (format > 2) {
        record_failure(engine, MIDI_FAILURE_UNKNOWN_FORMAT);
        plain_error_box("Unknown MIDI format");
        return nullptr;
    }
    // A negative division holds a negated frame rate in its high byte and ticks per frame in its
    // low byte: 0xE728 is -25 and 40, giving 40 * 25 = 1000.
    int32_t time_base = division;
    if (division < 0)
        time_base = (division & 255) * -static_cast<int8_t>(division >> 8);
    // The time base is a divisor in build_event_list, so zero must stop here.
    if (time_base == 0) {
        record_failure(engine, MIDI_FAILURE_NOT_MIDI);
        plain_error_box("Not a MIDI file");
        return nullptr;
    }
    if (header_length > 6)
        skip_bytes(file, header_length - 6);

    // The start node at tick 0 means parse_track always has a node to insert after and needs no
    // case for an empty list.
    engine.reader.list_head = static_cast<TrackEvent*>(checked_alloc(engine, static_cast<int32_t>(sizeof(TrackEvent))));
    *engine.reader.list_head = TrackEvent{nullptr, 0, 0, EV_START, 0, 0};
    engine.reader.track_event_count = 1;

    // Format 0 reads one track whatever the header counts.
    const uint32_t tracks = format == 0 ? 1 : track_count;
    for (uint32_t t = 0; t < tracks; ++t) {
        // Format 2 tracks are placed one after another; the others are merged by tick.
        if (parse_track(engine, format == 2) != 0) {
            // Recorded before the list is freed, while errno still belongs to the failed read.
            // Tracks are numbered from 1.
            record_failure(engine, engine.reader.too_long ? MIDI_FAILURE_TOO_LONG : MIDI_FAILURE_DAMAGED, static_cast<int32_t>(t + 1),
                           static_cast<int32_t>(tracks));
            // One bad track discards the whole song, including the tracks already read.
            free_track_events(engine.reader.list_head);
            engine.reader.list_head = nullptr;
            if (engine.reader.too_long)
                engine.control_interface->message("MIDI file too long");
            return nullptr;
        }
    }
    TrackEvent* list = engine.reader.list_head;
    // build_event_list frees the list on success and failure alike, so the reader gives up its
    // pointer first.
    engine.reader.list_head = nullptr;
    MidiEvent* events = build_event_list(engine, list, engine.reader.track_event_count, time_base, event_count, song_length);
    if (events == nullptr)   // the builder fails only for a song too long to time
        engine.reader.failure = MidiFailure{MIDI_FAILURE_TOO_LONG, 0, 0, false, 0};
    return events;
}

// The reference is to the engine's own record, which the next open_midi_file or parse_midi_file
// overwrites.
const MidiFailure& midi_read_failure(const Engine& engine) { return engine.reader.failure; }

FILE* open_midi_file(Engine& engine, const char* name)
{
    engine.reader.failure = MidiFailure{};
    FILE* file = open_with_path_list(engine, name);
    if (file == nullptr) {
        // A path_list_error of 0 is reported as not found; any other value is kept as the system
        // error.
        engine.reader.failure = engine.path_list_error != 0 ? MidiFailure{MIDI_FAILURE_SYSTEM, 0, 0, false, engine.path_list_error}
                                       : MidiFailure{MIDI_FAILURE_NOT_FOUND, 0, 0, false, 0};
        return nullptr;
    }
    struct stat status;
    // Opening a directory for reading can succeed on POSIX systems and fail only at the first
    // read, so it is turned away here. If fstat itself fails, the file is passed on.
    if (::fstat(::fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::fclose(file);
        engine.found_path[0] = '\0';   // as after any failed open
        engine.reader.failure = MidiFailure{MIDI_FAILURE_SYSTEM, 0, 0, false, EISDIR};
        return nullptr;
    }
    return file;
}

std::string midi_failure_text(const MidiFailure& failure)
{
    switch (failure.kind) {
    case MIDI_FAILURE_NONE: return "";
    case MIDI_FAILURE_NOT_FOUND: return "not found";
    case MIDI_FAILURE_SYSTEM:
        // A directory has a wording of its own; other errors read as the system gives them.
        return failure.error == EISDIR ? "is a directory" : std::strerror(failure.error);
    case MIDI_FAILURE_NOT_MIDI: return "not a MIDI file";
    case MIDI_FAILURE_UNKNOWN_FORMAT: return "unknown MIDI format";
    case MIDI_FAILURE_DAMAGED:
        return "damaged MIDI file: track " + std::to_string(failure.track) + " of " +
               std::to_string(failure.track_count) + (failure.not_a_track ? " has no track header" : " ends early");
    case MIDI_FAILURE_TOO_LONG: return "MIDI file too long";
    }
    // Reached only by a kind outside the enumeration.
    return "";
}
