// The public door: settings refused outside their ranges, renders into a sink, two
// renderers at once on two threads, a stop from another thread, the report of a render,
// WAV files and the other formats, streams, shaped outputs, listing, progress and the
// clipping advice, and each renderer's own diagnostic lines.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "orvastel/orvastel.h"
#include "tests/support/click_track.h"
#include "platform/messages.h"
#include "tests/support/midi_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_patch_set.h"

namespace {

using orvastel::Renderer;
using orvastel::Settings;

bool append(void* context, const unsigned char* bytes, size_t count)
{
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

std::string chords()
{
    MidiTrack t;
    t.program(0, 0, 0).program(0, 1, 1);
    for (int i = 0; i < 6; ++i)
        t.note_on(i == 0 ? 0 : 240, 0, 60 + i, 100).note_on(0, 1, 48 + i, 90).note_off(240, 0, 60 + i);
    t.note_off(480, 1, 53).end(480);
    return midi_file(0, 480, {t});
}

std::string drums()
{
    MidiTrack t;
    t.program(0, 2, 2);
    for (int i = 0; i < 10; ++i)
        t.note_on(i == 0 ? 0 : 120, 9, i % 2 == 0 ? 36 : 38, 110).note_on(0, 2, 70, 80).note_off(120, 2, 70);
    t.end(240);
    return midi_file(0, 240, {t});
}

class Api : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir_.file("patches"));
        write_test_patch_set(dir_.file("patches"));
        dir_.write("patches/swapped.cfg", "bank 0\n0 pluck\n1 piano\n2 pad\ndrumset 0\n36 snare\n38 kick amp=60\n");
        chords_ = dir_.write("chords.mid", chords());
        drums_ = dir_.write("drums.mid", drums());
    }
    std::unique_ptr<Renderer> renderer(const Settings& settings, const char* config,
                                       std::shared_ptr<orvastel::SharedPatches> patches = nullptr)
    {
        std::string error;
        auto r = Renderer::create(settings, error, std::move(patches));
        EXPECT_NE(r, nullptr) << error;
        if (r == nullptr)
            return nullptr;
        r->add_patch_path(dir_.file("patches"));
        EXPECT_TRUE(r->load_patch_config(config, error)) << error;
        return r;
    }
    TempDir dir_;
    std::string chords_, drums_;
};

struct RangeCase {
    const char* name;
    void (*spoil)(Settings&);
    const char* error;
};
const RangeCase range_cases[] = {
    {"RateLow", [](Settings& s) { s.play_rate = 3999; }, "PlayRate: 4000..192000"},
    {"RateHigh", [](Settings& s) { s.play_rate = 192001; }, "PlayRate: 4000..192000"},
    {"EnvelopeAboveRate", [](Settings& s) { s.envelope_rate = s.play_rate + 1; }, "EnvelopeRate: 1..PlayRate"},
    {"EnvelopeZero", [](Settings& s) { s.envelope_rate = 0; }, "EnvelopeRate: 1..PlayRate"},
    {"NoVoice", [](Settings& s) { s.polyphony = 0; }, "Polyphony: 1..128"},
    {"TooManyVoices", [](Settings& s) { s.polyphony = 129; }, "Polyphony: 1..128"},
    {"Loud", [](Settings& s) { s.volume = 801; }, "Volume: 0..800"},
    {"ReverbTime", [](Settings& s) { s.reverb_time = -1; }, "ReverbTime: 0..250"},
    {"ReverbVol", [](Settings& s) { s.reverb_vol = 101; }, "ReverbVol: 0..100"},
    {"Mode", [](Settings& s) { s.midi_mode = 3; }, "midi_mode: basic, extended or general"},
};

TEST(ApiSettings, OutOfRangeIsRefusedNamingTheRange)
{
    for (const RangeCase& c : range_cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        c.spoil(s);
        std::string error;
        EXPECT_EQ(Renderer::create(s, error), nullptr);
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_NE(Renderer::create(Settings{}, error), nullptr) << error;
}

// Three renderers at once over one set of shared patches: two at the same rate (so they
// read the same prepared data) with different loading options and configurations, one
// at another rate and format. Each gives the bytes it gives alone, with patches of its own.
TEST_F(Api, RenderersAtOnceOverSharedPatchesGiveTheBytesEachGivesAlone)
{
    Settings first;   // 44100 Hz stereo 16-bit, 32 voices
    first.effects = true;
    first.reverb_time = 120;
    Settings second;
    second.play_rate = 22050;
    second.envelope_rate = 1225;
    second.stereo = false;
    second.sixteen_bit = false;
    second.polyphony = 4;
    second.volume = 150;
    Settings third;
    third.normalize = true;
    third.fast_attack = true;
    third.seed = 99;
    const Settings* settings[3] = {&first, &second, &third};
    const char* configs[3] = {"test.cfg", "swapped.cfg", "swapped.cfg"};
    const std::string songs[3] = {chords_, drums_, chords_};

    std::string alone[3], together[3];
    for (int i = 0; i < 3; ++i) {
        auto r = renderer(*settings[i], configs[i]);
        ASSERT_NE(r, nullptr);
        std::string error;
        ASSERT_EQ(r->render_file(songs[i], append, &alone[i], error), orvastel::RENDER_FINISHED) << error;
    }
    const auto shared = orvastel::make_shared_patches(int64_t{1} << 30, 0);   // the patches here are fresh
    std::unique_ptr<Renderer> renderers[3];
    for (int i = 0; i < 3; ++i) {
        renderers[i] = renderer(*settings[i], configs[i], shared);
        ASSERT_NE(renderers[i], nullptr);
    }
    orvastel::RenderResult results[3] = {orvastel::RENDER_FAILED, orvastel::RENDER_FAILED, orvastel::RENDER_FAILED};
    std::string errors[3];
    {
        std::thread threads[3];
        for (int i = 0; i < 3; ++i)
            threads[i] = std::thread([&, i] {
                // Twice: the second song of each finds every patch prepared.
                for (int round = 0; round < 2 && (round == 0 || results[i] == orvastel::RENDER_FINISHED); ++round) {
                    together[i].clear();
                    results[i] = renderers[i]->render_file(songs[i], append, &together[i], errors[i]);
                }
            });
        for (std::thread& t : threads)
            t.join();
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], orvastel::RENDER_FINISHED) << errors[i];
        EXPECT_TRUE(together[i] == alone[i]) << together[i].size() << " bytes together, " << alone[i].size();
    }
    // Whole frames of each format: 4 bytes a frame, then 1; and sound, not silence.
    EXPECT_EQ(alone[0].size() % 4, 0u);
    EXPECT_NE(alone[0].find_first_not_of('\0'), std::string::npos);
    EXPECT_NE(alone[1].find_first_not_of('\x80'), std::string::npos);
    EXPECT_NE(alone[0].size() / 4, alone[1].size());   // different rates, different lengths
    EXPECT_TRUE(alone[2] != alone[0]);                  // other patches, options and seed
}

TEST_F(Api, SongsFromMemoryAndFailuresToRead)
{
    auto r = renderer(Settings{}, "test.cfg");
    ASSERT_NE(r, nullptr);
    std::string from_file, from_bytes, error;
    ASSERT_EQ(r->render_file(chords_, append, &from_file, error), orvastel::RENDER_FINISHED) << error;
    const std::string song = chords();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(song.data()), song.size());
    ASSERT_EQ(r->render_bytes(bytes, append, &from_bytes, error), orvastel::RENDER_FINISHED) << error;
    EXPECT_TRUE(from_bytes == from_file);

    std::string none;
    EXPECT_EQ(r->render_file(dir_.file("missing.mid"), append, &none, error), orvastel::RENDER_FAILED);
    EXPECT_EQ(error, dir_.file("missing.mid") + ": not found");
    EXPECT_EQ(r->render_bytes({}, append, &none, error), orvastel::RENDER_FAILED);
    EXPECT_EQ(error, "-: not a MIDI file");
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(r->load_patch_config("no-such.cfg", error));
    EXPECT_EQ(error, "patch configuration no-such.cfg: not found (looked for as given, in " + dir_.file("patches") + ")");
    dir_.write("patches/bad.cfg", "bank 0\n0\n");
    EXPECT_FALSE(r->load_patch_config("bad.cfg", error));
    EXPECT_EQ(error.rfind("patch configuration " + dir_.file("patches/bad.cfg") + ": line 2: ", 0), 0u) << error;
}

// The stop waits for the render to be under way (its first block), and the render waits
// for the stop, so the test holds however fast or slow the machine is.
TEST_F(Api, AStopFromAnotherThreadEndsTheRender)
{
    auto r = renderer(Settings{}, "test.cfg");
    ASSERT_NE(r, nullptr);
    struct Handshake {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false, stopped = false;
        int64_t blocks = 0;
    } h;
    auto sink = [](void* context, const unsigned char*, size_t) {
        auto& h = *static_cast<Handshake*>(context);
        std::unique_lock lock(h.lock);
        ++h.blocks;
        h.started = true;
        h.changed.notify_all();
        h.changed.wait(lock, [&] { return h.stopped; });
        return true;
    };
    MidiTrack t;
    t.program(0, 0, 1).note_on(0, 0, 60, 100).note_off(480 * 200, 0, 60).end();   // 100 s at 120 bpm
    const std::string long_song = dir_.write("long.mid", midi_file(0, 480, {t}));
    orvastel::RenderResult result = orvastel::RENDER_FAILED;
    std::string error;
    std::thread render([&] { result = r->render_file(long_song, sink, &h, error); });
    {
        std::unique_lock lock(h.lock);
        h.changed.wait(lock, [&] { return h.started; });
        r->request_stop();
        h.stopped = true;
        h.changed.notify_all();
    }
    render.join();
    EXPECT_EQ(result, orvastel::RENDER_STOPPED) << error;
    // 100 s are about 540 blocks of 8192 frames at 44100 Hz: the stop came long before.
    EXPECT_LT(h.blocks, 10);
}

// Exact timing reaches the engine: a minute of clicks, whose default times lose a
// sample a beat (100 and 380 ticks are 4593.75 and 17456.25 samples), ends 120 samples
// later with it, at its exact end; the ring-out after it is the same.
TEST_F(Api, ExactTimingPlacesEventsAtTheirExactTimes)
{
    dir_.write("patches/click.cfg", "drumset 0\n76 snare\n");
    const std::string song = dir_.write("clicks.mid", click_track(120, 0));
    std::string plain, exact, error;
    Settings settings;
    auto r = renderer(settings, "click.cfg");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->render_file(song, append, &plain, error), orvastel::RENDER_FINISHED) << error;
    settings.exact_timing = true;
    r = renderer(settings, "click.cfg");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->render_file(song, append, &exact, error), orvastel::RENDER_FINISHED) << error;
    EXPECT_EQ(static_cast<int64_t>(exact.size() - plain.size()) / 4, 120);
    // The first beat is the same in both; the first click is already in it.
    EXPECT_EQ(exact.substr(0, 22049 * 4), plain.substr(0, 22049 * 4));
    EXPECT_NE(exact.find_first_not_of('\0'), std::string::npos);
}

// A song that starts with two beats of nothing, then plays program 0 and a program the
// test set lacks (5: bank 0 itself has none, so silence plays instead).
std::string late_start()
{
    MidiTrack t;
    t.program(0, 0, 0).program(0, 1, 5).note_on(960, 0, 64, 110).note_on(0, 1, 60, 100).note_off(960, 0, 64).end(480);
    return midi_file(0, 480, {t});
}

struct Levels {
    int64_t peak = 0, clipped = 0;
    double sum_squares = 0;
};

Levels levels_of(const std::string& s16)
{
    Levels l;
    for (size_t i = 0; i + 1 < s16.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, s16.data() + i, 2);
        l.peak = std::max<int64_t>(l.peak, std::abs(int32_t{v}));
        l.sum_squares += double(v) * double(v);
    }
    return l;
}

uint32_t u32_at(const std::string& bytes, size_t at)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// The report's figures are those of the bytes the sink got; with midi_time the output
// is the lead-in's silence, then the plain render byte for byte.
TEST_F(Api, ReportOfARenderAndTheLeadIn)
{
    const std::string song = dir_.write("late.mid", late_start());
    auto plain = renderer(Settings{}, "test.cfg");
    Settings timed;
    timed.midi_time = true;
    auto from_zero = renderer(timed, "test.cfg");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(from_zero, nullptr);
    std::string a, b;
    orvastel::RenderReport ra, rb;
    ASSERT_EQ(plain->render_file(song, append, &a, ra), orvastel::RENDER_FINISHED) << ra.reason;
    ASSERT_EQ(from_zero->render_file(song, append, &b, rb), orvastel::RENDER_FINISHED) << rb.reason;

    EXPECT_EQ(ra.status, orvastel::STATUS_RENDERED);
    EXPECT_EQ(ra.rate, 44100);
    EXPECT_EQ(ra.channels, 2);
    EXPECT_EQ(ra.bits, 16);
    EXPECT_EQ(ra.frames * 4, static_cast<int64_t>(a.size()));
    // Two beats at 120 bpm: one second before the first note.
    EXPECT_TRUE(ra.has_lead_in);
    EXPECT_EQ(ra.lead_in_samples, 44100);
    EXPECT_FALSE(ra.lead_in_written);
    EXPECT_DOUBLE_EQ(ra.lead_in_seconds(), 1.0);
    EXPECT_TRUE(rb.lead_in_written);
    EXPECT_EQ(rb.frames, ra.frames + 44100);
    ASSERT_EQ(b.size(), a.size() + 4 * 44100);
    EXPECT_TRUE(b.compare(0, 4 * 44100, std::string(4 * 44100, '\0')) == 0);
    EXPECT_TRUE(b.compare(4 * 44100, std::string::npos, a) == 0);
    EXPECT_DOUBLE_EQ(rb.song_seconds(), ra.song_seconds() + 1.0);
    EXPECT_EQ(ra.song_samples, rb.song_samples);

    const Levels l = levels_of(a);
    EXPECT_GT(l.peak, 0);
    EXPECT_EQ(ra.clipped, 0);
    EXPECT_EQ(ra.peak_magnitude, l.peak);
    EXPECT_EQ(static_cast<double>(ra.sum_squares), l.sum_squares);
    EXPECT_DOUBLE_EQ(ra.peak_dbfs(), 20 * std::log10(l.peak / 32768.0));
    EXPECT_DOUBLE_EQ(ra.rms_dbfs(), 20 * std::log10(std::sqrt(l.sum_squares / (a.size() / 2)) / 32768.0));
    // The same sum over more samples (the silence): the level falls, the peak stays.
    EXPECT_LT(rb.rms_dbfs(), ra.rms_dbfs());
    EXPECT_EQ(rb.peak_magnitude, ra.peak_magnitude);

    ASSERT_EQ(ra.missing.size(), 1u);
    EXPECT_FALSE(ra.missing[0].drum);
    EXPECT_EQ(ra.missing[0].table, 0);
    EXPECT_EQ(ra.missing[0].slot, 5);
    EXPECT_STREQ(orvastel::missing_reason(ra.missing[0]), "not in the patch set");
    EXPECT_STREQ(orvastel::played_instead(ra.missing[0]), "silence");
}

TEST_F(Api, RefusalsNameTheirReasonAsTheRendererDoes)
{
    auto r = renderer(Settings{}, "test.cfg");
    ASSERT_NE(r, nullptr);
    std::string cut = chords();
    cut.resize(cut.size() - 7);
    MidiTrack t;
    t.note_on(0, 0, 60, 100).end();
    struct Case {
        const char* name;
        std::string path;
        int32_t status;
        std::string reason;
    };
    const Case cases[] = {
        {"Damaged", dir_.write("cut.mid", cut), orvastel::STATUS_DAMAGED_MIDI, "damaged MIDI file: track 1 of 1 ends early"},
        {"NotMidi", dir_.write("text.mid", "hello"), orvastel::STATUS_NOT_MIDI, "not a MIDI file"},
        {"Missing", dir_.file("missing.mid"), orvastel::STATUS_NOT_FOUND, "not found"},
        {"Directory", dir_.file("patches"), orvastel::STATUS_IS_DIRECTORY, "is a directory"},
        {"Fifo", dir_.file("pipe.mid"), orvastel::STATUS_NOT_REGULAR, "not a regular file"},
        {"TooLong", dir_.write("long.mid", midi_file(0, 1, {MidiTrack().note_on(0, 0, 60, 100).note_off(0x0FFFFFFF, 0, 60).end()})),
         orvastel::STATUS_MIDI_TOO_LONG, "MIDI file too long"},
    };
    ASSERT_EQ(::mkfifo(dir_.file("pipe.mid").c_str(), 0600), 0);   // never opened: no wait
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string none;
        orvastel::RenderReport report;
        EXPECT_EQ(r->render_file(c.path, append, &none, report), orvastel::RENDER_FAILED);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_STREQ(orvastel::status_text(report.status), c.reason.substr(0, c.reason.find(':')).c_str());
        EXPECT_TRUE(none.empty());
    }
    // Opened as named: a song of that name in a patch directory is not found.
    dir_.write("patches/only-here.mid", chords());
    std::string none, error;
    EXPECT_EQ(r->render_file("only-here.mid", append, &none, error), orvastel::RENDER_FAILED);
    EXPECT_EQ(error, "only-here.mid: not found");
}

// The file is the header, the sink's bytes, then zeros to a multiple of 2352 bytes;
// it appears under its name only once whole, and a song that cannot be read leaves an
// earlier file as it was.
TEST_F(Api, WavFilesAsTheRendererWritesThem)
{
    Settings mono;
    mono.stereo = false;
    mono.play_rate = 22050;
    mono.envelope_rate = 1225;
    auto r = renderer(mono, "test.cfg");
    ASSERT_NE(r, nullptr);
    std::string samples;
    orvastel::RenderReport report;
    ASSERT_EQ(r->render_file(chords_, append, &samples, report), orvastel::RENDER_FINISHED);
    const std::string wav = dir_.file("out/chords.wav");
    std::filesystem::create_directories(dir_.file("out"));
    ASSERT_EQ(r->write_wav_file(chords_, wav, report), orvastel::RENDER_FINISHED) << report.reason;
    EXPECT_EQ(report.written_file, wav);
    EXPECT_FALSE(std::filesystem::exists(wav + ".part"));
    const std::string file = read_file(wav);
    ASSERT_GE(file.size(), 44u + samples.size());
    const size_t padded = (samples.size() + 2351) / 2352 * 2352;
    EXPECT_EQ(file.size(), 44 + padded);
    EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(u32_at(file, 4), padded + 36);
    EXPECT_EQ(u32_at(file, 24), 22050u);
    EXPECT_EQ(u32_at(file, 40), padded);
    EXPECT_TRUE(file.compare(44, samples.size(), samples) == 0);
    EXPECT_EQ(file.find_first_not_of('\0', 44 + samples.size()), std::string::npos);
    EXPECT_EQ(report.frames * 2, static_cast<int64_t>(samples.size()));

    const std::string song = chords();
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(song.data()), song.size());
    const std::string from_memory = dir_.file("out/memory.wav");
    ASSERT_EQ(r->write_wav_bytes(bytes, from_memory, report), orvastel::RENDER_FINISHED) << report.reason;
    EXPECT_TRUE(read_file(from_memory) == file);

    EXPECT_EQ(r->write_wav_file(dir_.write("bad.mid", "MThd"), wav, report), orvastel::RENDER_FAILED);
    EXPECT_EQ(report.reason, "not a MIDI file");
    EXPECT_TRUE(read_file(wav) == file);
    EXPECT_FALSE(std::filesystem::exists(wav + ".part"));

    EXPECT_EQ(r->write_wav_file(chords_, dir_.file("no-such-dir/x.wav"), report), orvastel::RENDER_FAILED);
    EXPECT_EQ(report.status, orvastel::STATUS_OUTPUT_FAILED);
    EXPECT_EQ(report.reason, dir_.file("no-such-dir/x.wav.part") + ": No such file or directory");

    // A name that fits where name.part would not is written through the renderer's
    // shorter partial name.
    const std::string longest = dir_.file("out/" + std::string(251, 'x') + ".wav");
    ASSERT_EQ(r->write_wav_file(chords_, longest, report), orvastel::RENDER_FINISHED) << report.reason;
    EXPECT_TRUE(read_file(longest) == file);
}

// A stop check between blocks ends the render; a WAV file then stays as its .part
// file, whole up to where it stopped, never under its final name.
TEST_F(Api, StopCheckEndsTheRenderBetweenBlocks)
{
    auto r = renderer(Settings{}, "test.cfg");
    ASSERT_NE(r, nullptr);
    MidiTrack t;
    t.program(0, 0, 1).note_on(0, 0, 60, 100).note_off(480 * 40, 0, 60).end();   // 20 s
    const std::string song = dir_.write("long.mid", midi_file(0, 480, {t}));
    // Stops once two blocks are in the file.
    const std::string wav = dir_.file("long.wav");
    std::string part_name = wav + ".part";
    r->set_stop_check(
        [](void* context) {
            std::error_code error;
            return std::filesystem::file_size(*static_cast<std::string*>(context), error) >= 44 + 2 * 8192 * 4;
        },
        &part_name);
    orvastel::RenderReport report;
    EXPECT_EQ(r->write_wav_file(song, wav, report), orvastel::RENDER_STOPPED);
    EXPECT_EQ(report.status, orvastel::STATUS_STOPPED);
    EXPECT_EQ(report.written_file, wav + ".part");
    EXPECT_FALSE(std::filesystem::exists(wav));
    const std::string part = read_file(wav + ".part");
    EXPECT_GE(report.frames, 2 * 8192);
    EXPECT_LT(report.frames, 20 * 44100);
    EXPECT_EQ(static_cast<int64_t>(part.size()), 44 + (report.frames * 4 + 2351) / 2352 * 2352);
    EXPECT_EQ(u32_at(part, 40), part.size() - 44);
    r->set_stop_check(nullptr, nullptr);
    EXPECT_EQ(r->write_wav_file(song, wav, report), orvastel::RENDER_FINISHED);
    EXPECT_FALSE(std::filesystem::exists(wav + ".part"));
}

// Two renderers on two threads, one with a song the engine refuses with a line of its
// own, one whose lines come through the platform's hooks: each sink gets its own
// renderer's lines and no other's.
TEST_F(Api, EachRendererGetsItsOwnLines)
{
    orvastel::route_messages_to_renderers();
    const std::string too_long =
        dir_.write("long.mid", midi_file(0, 1, {MidiTrack().note_on(0, 0, 60, 100).note_off(0x0FFFFFFF, 0, 60).end()}));
    std::unique_ptr<Renderer> renderers[2] = {renderer(Settings{}, "test.cfg"), renderer(Settings{}, "test.cfg")};
    std::vector<std::string> lines[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(renderers[i], nullptr);
        renderers[i]->set_message_sink(
            [](void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
            &lines[i]);
    }
    threads[0] = std::thread([&] {
        orvastel::RenderReport report;
        for (int round = 0; round < 3; ++round)
            (void)renderers[0]->write_wav_file(too_long, dir_.file("long.wav"), report);
    });
    // A line through the platform's process-wide hook, said while a block is handed over.
    auto say_once = [](void* context, const unsigned char*, size_t) {
        bool& said = *static_cast<bool*>(context);
        if (!said)
            message_line("a line from %s", "the platform");
        said = true;
        return true;
    };
    threads[1] = std::thread([&] {
        orvastel::RenderReport report;
        for (int round = 0; round < 3; ++round) {
            bool said = false;
            (void)renderers[1]->render_file(chords_, say_once, &said, report);
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(lines[0], std::vector<std::string>(3, "MIDI file too long"));
    EXPECT_EQ(lines[1], std::vector<std::string>(3, "a line from the platform"));
}

// The modes as orvastel-render's --mode: basic leaves channel 1 out, so a song on it
// renders silence; a default instrument plays in every melodic channel's place.
TEST_F(Api, MidiModeAndDefaultInstrument)
{
    Settings basic;
    basic.midi_mode = orvastel::MIDI_MODE_BASIC;
    Settings with_default;
    with_default.default_instrument = "pad";
    std::string general_bytes, basic_bytes, default_bytes, error;
    auto general = renderer(Settings{}, "test.cfg");
    auto quiet = renderer(basic, "test.cfg");
    auto padded = renderer(with_default, "test.cfg");
    ASSERT_TRUE(general && quiet && padded);
    ASSERT_EQ(general->render_file(chords_, append, &general_bytes, error), orvastel::RENDER_FINISHED);
    ASSERT_EQ(quiet->render_file(chords_, append, &basic_bytes, error), orvastel::RENDER_FINISHED);
    ASSERT_EQ(padded->render_file(chords_, append, &default_bytes, error), orvastel::RENDER_FINISHED);
    EXPECT_NE(general_bytes.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(basic_bytes.find_first_not_of('\0'), std::string::npos);
    EXPECT_TRUE(default_bytes != general_bytes);

    Settings missing;
    missing.default_instrument = "no-such-patch";
    auto r = Renderer::create(missing, error);
    ASSERT_NE(r, nullptr);
    r->add_patch_path(dir_.file("patches"));
    EXPECT_FALSE(r->load_patch_config("test.cfg", error));
    EXPECT_EQ(error, "default instrument no-such-patch: the patch did not load");
}

TEST(ApiSettings, EnvelopeRateAsTheOutputDialogGivesIt)
{
    EXPECT_EQ(orvastel::envelope_rate_for_entry(44100, 1225), 1225);
    EXPECT_EQ(orvastel::envelope_rate_for_entry(44100, 1), 1002);       // 1000, then 44100 / 44
    EXPECT_EQ(orvastel::envelope_rate_for_entry(44100, 100000), 8820);  // 8820: 44100 / 5
    EXPECT_EQ(orvastel::envelope_rate_for_entry(4000, 8000), 4000);     // a divisor of at least 1
}

}  // namespace

namespace {

std::string sha256_of(const std::string& bytes)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string digest_text(const uint8_t (&digest)[32]) { return std::string(reinterpret_cast<const char*>(digest), 32); }

}  // namespace

// Every format through one call, with the hashes of what was written: the samples'
// hash is the same whatever the format, and that of the bytes a sink gets.
TEST_F(Api, OutputFilesAndStreamsInEveryFormatWithTheirHashes)
{
    auto r = renderer(Settings{}, "test.cfg");
    ASSERT_NE(r, nullptr);
    std::string samples;
    orvastel::RenderReport plain;
    ASSERT_EQ(r->render_file(chords_, append, &samples, plain), orvastel::RENDER_FINISHED);
    const std::string samples_hash = sha256_of(samples);

    orvastel::OutputOptions options;
    options.hashes = true;
    options.title = "chords";
    std::filesystem::create_directories(dir_.file("out"));
    for (int32_t format = orvastel::FORMAT_WAV; format <= orvastel::FORMAT_MP3; ++format) {
        const auto info = orvastel::format_info(format);
        ASSERT_TRUE(info);
        SCOPED_TRACE(info->name);
        options.format = format;
        const std::string file = dir_.file(std::string("out/chords") + info->extension);
        orvastel::RenderReport report;
        if (format == orvastel::FORMAT_OPUS) {   // it takes few rates, 44100 Hz not among them
            EXPECT_EQ(r->write_output_file(chords_, file, options, report), orvastel::RENDER_FAILED);
            EXPECT_EQ(report.status, orvastel::STATUS_OUTPUT_FAILED);
            EXPECT_NE(report.reason.find("Opus only supports sample rates"), std::string::npos) << report.reason;
            EXPECT_FALSE(std::filesystem::exists(file));
            EXPECT_FALSE(std::filesystem::exists(file + ".part"));
            continue;
        }
        ASSERT_EQ(r->write_output_file(chords_, file, options, report), orvastel::RENDER_FINISHED) << report.reason;
        EXPECT_EQ(report.written_file, file);
        EXPECT_FALSE(std::filesystem::exists(file + ".part"));
        EXPECT_EQ(report.frames, plain.frames);
        ASSERT_TRUE(report.has_hash && report.has_pcm_hash);
        EXPECT_TRUE(digest_text(report.sha256) == sha256_of(read_file(file)));
        EXPECT_TRUE(digest_text(report.pcm_sha256) == samples_hash);
        const std::string bytes = read_file(file);
        const char* magic = format == orvastel::FORMAT_WAV ? "RIFF" : format == orvastel::FORMAT_FLAC ? "fLaC"
                            : format == orvastel::FORMAT_MP3 ? "\xFF" : "OggS";   // MP3: a frame's sync byte
        EXPECT_EQ(bytes.compare(0, std::strlen(magic), magic), 0);
    }
    // WAV through the new call is the WAV file of write_wav_file.
    orvastel::RenderReport report;
    ASSERT_EQ(r->write_wav_file(chords_, dir_.file("out/plain.wav"), report), orvastel::RENDER_FINISHED);
    EXPECT_TRUE(read_file(dir_.file("out/plain.wav")) == read_file(dir_.file("out/chords.wav")));

    // A stream: WAV with both sizes unknown and the file's data and padding otherwise.
    const std::string wav = read_file(dir_.file("out/chords.wav"));
    for (const int32_t format : {orvastel::FORMAT_WAV, orvastel::FORMAT_FLAC}) {
        SCOPED_TRACE(format);
        options.format = format;
        const std::string name = dir_.file("out/stream");
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(r->write_stream_file(chords_, fd, options, report), orvastel::RENDER_FINISHED) << report.reason;
        ::close(fd);
        const std::string streamed = read_file(name);
        EXPECT_TRUE(digest_text(report.sha256) == sha256_of(streamed));
        EXPECT_TRUE(digest_text(report.pcm_sha256) == samples_hash);
        EXPECT_TRUE(report.written_file.empty());
        if (format == orvastel::FORMAT_WAV) {
            ASSERT_EQ(streamed.size(), wav.size());
            EXPECT_EQ(u32_at(streamed, 4), 0xFFFFFFFFu);
            EXPECT_EQ(u32_at(streamed, 40), 0xFFFFFFFFu);
            EXPECT_TRUE(streamed.compare(8, 32, wav, 8, 32) == 0);
            EXPECT_TRUE(streamed.compare(44, std::string::npos, wav, 44) == 0);
        } else {
            EXPECT_EQ(streamed.compare(0, 4, "fLaC"), 0);
        }
    }
    // Nothing at all for a song that is none; a reader gone ends it as closed.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    options.format = orvastel::FORMAT_WAV;
    EXPECT_EQ(r->write_stream_file(dir_.write("bad.mid", "MThd"), pipe_ends[1], options, report), orvastel::RENDER_FAILED);
    EXPECT_EQ(report.status, orvastel::STATUS_NOT_MIDI);
    ::close(pipe_ends[1]);
    char byte;
    EXPECT_EQ(::read(pipe_ends[0], &byte, 1), 0) << "nothing written";
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(r->write_stream_file(chords_, pipe_ends[1], options, report), orvastel::RENDER_FAILED);
    EXPECT_EQ(report.status, orvastel::STATUS_OUTPUT_CLOSED);
    EXPECT_STREQ(orvastel::status_text(report.status), "output closed");
    ::close(pipe_ends[1]);
    // A descriptor that is none fails the output; MP3 is no stream format.
    EXPECT_EQ(r->write_stream_file(chords_, -1, options, report), orvastel::RENDER_FAILED);
    EXPECT_EQ(report.status, orvastel::STATUS_OUTPUT_FAILED);
    EXPECT_EQ(report.reason, "standard output: Bad file descriptor");
    options.format = orvastel::FORMAT_MP3;
    EXPECT_EQ(r->write_stream_file(chords_, 1, options, report), orvastel::RENDER_FAILED);
    EXPECT_EQ(report.status, orvastel::STATUS_OUTPUT_FAILED);
}

// max_seconds cuts the output there and puts it in place; trim_silence ends it at the
// last sounding frame; the lead-in counts as the output's own time.
TEST_F(Api, OutputsCutToALengthAndTrimmedOfTrailingSilence)
{
    Settings timed;
    timed.midi_time = true;
    auto r = renderer(timed, "test.cfg");
    ASSERT_NE(r, nullptr);
    const std::string song = dir_.write("late.mid", late_start());
    std::string full;
    orvastel::RenderReport plain;
    ASSERT_EQ(r->render_file(song, append, &full, plain), orvastel::RENDER_FINISHED);
    std::filesystem::create_directories(dir_.file("out"));

    orvastel::OutputOptions cut;
    cut.max_seconds = 1.5;
    orvastel::RenderReport report;
    const std::string file = dir_.file("out/cut.wav");
    ASSERT_EQ(r->write_output_file(song, file, cut, report), orvastel::RENDER_FINISHED) << report.reason;
    EXPECT_TRUE(report.cut);
    EXPECT_EQ(report.status, orvastel::STATUS_RENDERED);
    EXPECT_EQ(report.frames, 66150);
    EXPECT_EQ(report.written_file, file);
    EXPECT_TRUE(read_file(file).compare(44, 4 * 66150, full, 0, 4 * 66150) == 0);

    orvastel::OutputOptions trimmed;
    trimmed.trim_silence = true;
    ASSERT_EQ(r->write_output_file(song, file, trimmed, report), orvastel::RENDER_FINISHED) << report.reason;
    EXPECT_FALSE(report.cut);
    ASSERT_GT(report.frames, 44100);
    ASSERT_LT(report.frames, plain.frames);
    const std::string data = read_file(file).substr(44, 4 * report.frames);
    EXPECT_TRUE(data.compare(0, data.size(), full, 0, data.size()) == 0);
    EXPECT_EQ(full.find_first_not_of('\0', data.size()), std::string::npos) << "only silence left out";
    int16_t last[2];
    std::memcpy(last, data.data() + data.size() - 4, 4);
    EXPECT_TRUE(last[0] != 0 || last[1] != 0);
}

// Listing reads and loads and writes nothing; progress goes from 0 to the song's end;
// the clipping advice finds a volume whose trial clips no sample.
TEST_F(Api, ListingProgressAndTheClippingAdvice)
{
    Settings loud;
    loud.volume = 800;
    auto r = renderer(loud, "test.cfg");
    ASSERT_NE(r, nullptr);
    const std::string song = dir_.write("late.mid", late_start());
    orvastel::RenderReport listed;
    ASSERT_EQ(r->list_file(song, listed), orvastel::RENDER_FINISHED) << listed.reason;
    EXPECT_EQ(listed.status, orvastel::STATUS_LISTED);
    EXPECT_EQ(listed.frames, 0);
    EXPECT_EQ(listed.lead_in_samples, 44100);
    ASSERT_EQ(listed.missing.size(), 1u);

    std::string samples;
    orvastel::RenderReport report;
    ASSERT_EQ(r->render_file(song, append, &samples, report), orvastel::RENDER_FINISHED);
    EXPECT_EQ(listed.song_samples, report.song_samples);

    std::vector<std::pair<int32_t, int32_t>> progress;
    r->set_progress_sink(
        [](void* context, int32_t current, int32_t total) {
            static_cast<std::vector<std::pair<int32_t, int32_t>>*>(context)->emplace_back(current, total);
        },
        &progress);
    samples.clear();
    ASSERT_EQ(r->render_file(chords_, append, &samples, report), orvastel::RENDER_FINISHED);
    r->set_progress_sink(nullptr, nullptr);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().first, 0);
    EXPECT_EQ(progress.front().second, report.song_samples);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].first, progress[i - 1].first);
        EXPECT_EQ(progress[i].second, report.song_samples);
    }
    EXPECT_GE(progress.back().first, report.song_samples);


    ASSERT_GT(report.clipped, 0) << "the fixture clips at full volume";
    EXPECT_EQ(report.volume, 800);
    r->advise_volume_file(chords_, orvastel::OutputOptions{}, report);
    ASSERT_GT(report.quiet_volume, 0);
    ASSERT_LT(report.quiet_volume, 800);
    EXPECT_GE(report.advice_seconds, 0.0);
    if (report.quiet_volume_tried) {
        Settings quiet = loud;
        quiet.volume = report.quiet_volume;
        auto q = renderer(quiet, "test.cfg");
        orvastel::RenderReport check;
        std::string ignored;
        ASSERT_EQ(q->render_file(chords_, append, &ignored, check), orvastel::RENDER_FINISHED);
        EXPECT_EQ(check.clipped, 0);
    }
    // The renderer's own volume is back for the next song.
    std::string again;
    orvastel::RenderReport next;
    ASSERT_EQ(r->render_file(chords_, append, &again, next), orvastel::RENDER_FINISHED);
    EXPECT_TRUE(again == samples);
}

TEST(ApiFormats, NamesRatesAndWhatCanBeWritten)
{
    EXPECT_EQ(orvastel::format_by_name("FLAC"), orvastel::FORMAT_FLAC);
    EXPECT_EQ(orvastel::format_by_name("aiff"), -1);
    EXPECT_FALSE(orvastel::format_info(5));
    EXPECT_FALSE(orvastel::format_info(-1));
    EXPECT_FALSE(orvastel::format_info(orvastel::FORMAT_OGG)->repeatable);
    EXPECT_EQ(orvastel::encoder_library_missing(), nullptr);
    EXPECT_EQ(orvastel::rate_without_choice(orvastel::FORMAT_OPUS, 44100, 2, 0.8), 48000);
    EXPECT_EQ(orvastel::rate_without_choice(orvastel::FORMAT_FLAC, 44100, 2, 0.5), 44100);
    EXPECT_EQ(orvastel::writable_rates(orvastel::FORMAT_OPUS, 2, 0.8), (std::vector<int32_t>{8000, 12000, 16000, 24000, 48000}));
    EXPECT_TRUE(orvastel::writable_rates(7, 2, 0.5).empty());
}
