// Engines share nothing that either writes: two of them render two songs at once on
// two threads, at different settings and with different patch configurations, and
// each gives exactly the bytes it gives alone. A song in memory renders as its file does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include "engine/render.h"
#include "instruments/patch_config.h"
#include "midi/midi_reader.h"
#include "output/engine_setup.h"
#include "output/wav_driver.h"
#include "platform/messages.h"
#include "records/control_interface.h"
#include "records/engine.h"
#include "records/file_helpers.h"
#include "records/output_driver.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_patch_set.h"

namespace {

// A control interface with no state of its own, so that any number of threads may call it.
int quiet_open(int, int) { return 0; }
// The do-nothing operations return 0 wherever a result is wanted, which this test takes as
// success.
int quiet_close() { return 0; }
// No command is ever served, so a render runs through to the end of its song instead of being cut
// short by a key.
int quiet_read(int32_t*) { return CC_NONE; }
void quiet_nothing() {}
int quiet_name(const char*) { return 0; }
void quiet_time(int32_t) {}
void quiet_reserved(int) {}
int quiet_message(const char*, ...) { return 0; }
const ControlInterface quiet_operations = {
    .open = quiet_open, .reserved_word = 0, .close = quiet_close, .read_command = quiet_read,
    .reserved_op_a = quiet_nothing, .show_file_name = quiet_name, .show_total_time = quiet_time,
    .show_current_time = quiet_time, .reserved_op_b = quiet_reserved, .message = quiet_message, .opened = 0,
};
// Fits both the message line hook and the status text hook, so one function silences the two.
void quiet_line(const char*) {}
void quiet_box(MessageBoxOwner, const char*, const char*) {}

struct EngineCase {
    int32_t rate;
    bool stereo;
    int32_t voices;
    int32_t reverb;       // effects; reverb time 80
    const char* config;   // in the patch directory
    const char* song;     // in the song directory
};

// Program 0 on channel 0 plays a rising line over program 1 on channel 1, which is panned off
// centre and bent near the end. Of channel 1's notes only the last, 55, gets a note-off; 48 to 54
// are left sounding, so many voices overlap.
std::string song_a()
{
    MidiTrack t;
    t.program(0, 0, 0).program(0, 1, 1).controller(0, 1, 10, 20);
    // The first pass starts at tick 0 and takes 360 ticks; later ones take 120 + 360 = 480.
    for (int i = 0; i < 8; ++i)
        t.note_on(i == 0 ? 0 : 120, 0, 60 + i, 100).note_on(0, 1, 48 + i, 90).note_off(360, 0, 60 + i);
    t.pitch_bend(0, 1, 12000).note_off(480, 1, 55).end(960);
    return midi_file(0, 480, {t});
}

// Mixes a melody on channel 2 with drum notes on channel 9, the General MIDI drum channel when
// counted from 0. Keys 36 and 38 alternate and get no note-off, while the melody cycles through 64
// to 68.
std::string song_b()
{
    MidiTrack t;
    t.program(0, 2, 2);
    for (int i = 0; i < 12; ++i)
        t.note_on(i == 0 ? 0 : 60, 9, i % 2 == 0 ? 36 : 38, 110).note_on(0, 2, 64 + (i % 5), 80).note_off(180, 2, 64 + (i % 5));
    t.end(480);
    return midi_file(0, 240, {t});
}

// Renders one song through the engine's WAV driver into `out_dir`; the file's bytes.
std::string render(Engine& engine, const EngineCase& c, const std::string& patches, const std::string& songs,
                   const std::string& out_dir, bool from_bytes = false)
{
    // Each call has a control interface of its own, so two threads rendering at once have only the
    // constant table of functions in common.
    ControlInterface control;
    control_interface_init(&control, quiet_operations);
    engine.control_interface = &control;
    OutputDriver& d = engine.wav_file_driver;
    d.rate = c.rate;
    d.encoding = ENCODING_16BIT | (c.stereo ? 0 : ENCODING_MONO);
    // An integer division: 44100 / 36 is 1225, and 22050 / 36 is cut from 612.5 to 612.
    d.envelope_rate = c.rate / 36;
    d.polyphony = c.voices;
    set_current_output(engine, &d);
    engine.effects = c.reverb;
    engine.reverb_time = 80;
    // The configuration is given by its bare name, so the patch directory has to be on the search
    // path before it is read.
    add_patch_path(engine, patches.c_str());
    // Failures come back as text in place of the file's bytes. These texts are shorter than the 44
    // bytes the tests demand, so the size check fails and prints the reason.
    if (read_patch_config(engine, c.config) != 0)
        return "patch configuration not read";
    const std::string midi = songs + "/" + c.song;
    set_wav_file_name(engine, midi.c_str(), out_dir.c_str());
    begin_song(engine, 0);
    if (d.open(engine) != 0)
        return "not opened";
    // The span passed below points into this string, which therefore has to live until the render
    // returns. The path is still passed along with the bytes, as the song's name.
    const std::string bytes = from_bytes ? read_file(midi) : "";
    const int result = from_bytes ? render_midi_bytes(engine, std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                                        bytes.size()), midi.c_str())
                                  : render_file(engine, midi.c_str());
    // Closed before the file is read back, so that the comparison sees the finished file.
    d.close(engine);
    engine.control_interface = nullptr;
    if (result != CC_END_OF_SONG)
        return "render ended with " + std::to_string(result);
    // Swaps the last three letters, a.mid to a.wav, so a song's name must end in a three-letter
    // extension.
    return read_file(out_dir + "/" + std::string(c.song).substr(0, std::strlen(c.song) - 3) + "wav");
}

// Reads four bytes, lowest first, by starting at the highest: 44 AC 00 00 gives 0x0000AC44 =
// 44100. The cast keeps a byte such as AC from being sign-extended. The caller makes sure that at
// + 3 is inside the string.
uint32_t le32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

TEST(Engines, TwoAtOnceGiveTheBytesEachGivesAlone)
{
    TempDir dir;
    const std::string patches = dir.file("patches"), songs = dir.file("songs");
    std::filesystem::create_directories(patches);
    std::filesystem::create_directories(songs);
    write_test_patch_set(patches);
    dir.write("patches/swapped.cfg", "bank 0\n0 pad\n1 pluck\n2 piano amp=120\ndrumset 0\n36 snare\n38 kick\n");
    dir.write("songs/a.mid", song_a());
    dir.write("songs/b.mid", song_b());
    // The two cases differ in every field, so a setting or table leaking from one engine to the
    // other has a good chance of changing the bytes.
    const EngineCase cases[2] = {
        {.rate = 44100, .stereo = true, .voices = 32, .reverb = 1, .config = "test.cfg", .song = "a.mid"},
        {.rate = 22050, .stereo = false, .voices = 6, .reverb = 0, .config = "swapped.cfg", .song = "b.mid"},
    };
    // The hooks are set without naming an engine, so both threads share them. They go in before a
    // thread starts and come out after the last join.
    const MessageLineHook old_line = set_message_line_hook(quiet_line);
    const StatusTextHook old_status = set_status_text_hook(quiet_line);
    const MessageBoxHook old_box = set_message_box_hook(quiet_box);

    std::string alone[2], together[2];
    for (int i = 0; i < 2; ++i) {
        const std::string out = dir.file("alone" + std::to_string(i));
        std::filesystem::create_directories(out);
        // A new engine for each song, so the reference bytes carry nothing over from the other
        // render.
        const EngineHandle engine = create_engine();
        alone[i] = render(*engine, cases[i], patches, songs, out);
    }
    {
        // Both engines exist before either thread starts, and this block keeps them alive until
        // both threads are joined.
        const EngineHandle first = create_engine(), second = create_engine();
        Engine* engines[2] = {first.get(), second.get()};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i) {
            const std::string out = dir.file("together" + std::to_string(i));
            std::filesystem::create_directories(out);
            // The index and the directory are captured by value because the loop moves on while
            // the thread runs. Each thread writes only its own element of `together`.
            threads[i] = std::thread([&, i, out] { together[i] = render(*engines[i], cases[i], patches, songs, out); });
        }
        for (std::thread& t : threads)
            t.join();
    }
    set_message_line_hook(old_line);
    set_status_text_hook(old_status);
    set_message_box_hook(old_box);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].song);
        // Stops here on a bare header or a failure text, which also keeps the reads at offsets 22
        // and 24 inside the string.
        ASSERT_GT(alone[i].size(), 44u) << alone[i];
        EXPECT_EQ(le32(alone[i], 24), static_cast<uint32_t>(cases[i].rate));
        EXPECT_EQ(static_cast<unsigned char>(alone[i][22]), cases[i].stereo ? 2 : 1);
        // Two silent files would compare equal and prove nothing, so some byte after the header
        // must be non-zero.
        EXPECT_NE(alone[i].find_first_not_of('\0', 44), std::string::npos) << "silent";
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not two whole files.
        EXPECT_TRUE(together[i] == alone[i]) << together[i].size() << " bytes together, " << alone[i].size() << " alone";
    }
}

TEST(Engines, ASongFromBytesRendersAsFromItsFile)
{
    TempDir dir;
    const std::string patches = dir.file("patches"), songs = dir.file("songs");
    std::filesystem::create_directories(patches);
    std::filesystem::create_directories(songs);
    dir.write("songs/a.mid", song_a());
    write_test_patch_set(patches);
    const EngineCase c = {.rate = 32000, .stereo = true, .voices = 16, .reverb = 1, .config = "test.cfg",
                          .song = "a.mid"};
    std::string wav[2];
    // The counter is both the flag and the index: 0 renders from the file, 1 from memory, each
    // with a new engine.
    for (int from_bytes = 0; from_bytes < 2; ++from_bytes) {
        const std::string out = dir.file("out" + std::to_string(from_bytes));
        std::filesystem::create_directories(out);
        const EngineHandle engine = create_engine();
        wav[from_bytes] = render(*engine, c, patches, songs, out, from_bytes == 1);
    }
    ASSERT_GT(wav[0].size(), 44u) << wav[0];
    EXPECT_EQ(le32(wav[0], 24), 32000u);
    EXPECT_TRUE(wav[1] == wav[0]) << wav[1].size() << " bytes from memory, " << wav[0].size() << " from the file";
}

// Bytes that are no MIDI file, none at all included, are refused as a file of them is.
TEST(Engines, BytesThatAreNoSongAreRefused)
{
    const MessageLineHook old_line = set_message_line_hook(quiet_line);
    const MessageBoxHook old_box = set_message_box_hook(quiet_box);
    const EngineHandle engine = create_engine();
    ControlInterface control;
    control_interface_init(&control, quiet_operations);
    engine->control_interface = &control;
    set_current_output(*engine, &engine->wav_file_driver);
    // Nothing at all, a MIDI tag with no header behind it, another format's tag, and plain text.
    // One engine takes them in turn, so a refusal must leave it fit for the next.
    const std::string texts[] = {"", "MThd", "RIFF and then nothing", "plain text, not a song"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        EXPECT_EQ(render_midi_bytes(*engine, std::span(data, text.size()), "-"), CC_ERROR);
        EXPECT_EQ(midi_read_failure(*engine).kind, MIDI_FAILURE_NOT_MIDI);
    }
    set_message_line_hook(old_line);
    set_message_box_hook(old_box);
}

}  // namespace
