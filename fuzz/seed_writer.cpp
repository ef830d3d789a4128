// Writes the seed corpora of voice_render_fuzz and song_render_fuzz into
// DIR/voice_render and DIR/song_render: patches of our GF1 writer (every loop kind,
// both widths, LFOs, key ranges, loops at the end of the data) and songs of our MIDI
// writer. Usage: fuzz_seed_writer DIR (fuzz/corpus in the source tree).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/render_inputs.h"
#include "tools/midi_writer.h"

namespace {

bool write(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

// Four bytes an event in the field order of FuzzEvent, with no count in front: the events run to
// the end of the input, so they must come last.
std::string events(const std::vector<FuzzEvent>& list)
{
    std::string out;
    for (const FuzzEvent& e : list)
        out += {static_cast<char>(e.kind), static_cast<char>(e.a), static_cast<char>(e.b), static_cast<char>(e.gap)};
    return out;
}

std::string voice_input(uint8_t output, uint8_t options, uint8_t note, const std::vector<PatchSample>& samples,
                        const std::vector<FuzzEvent>& list)
{
    // The count is stored less one, so one sample gives 0 and two give 1. The list must not be
    // empty: its size less one would wrap and store 0xFF.
    std::string out = {static_cast<char>(output), static_cast<char>(options), static_cast<char>(note),
                       static_cast<char>(samples.size() - 1)};
    for (const PatchSample& s : samples)
        out += sample_fields_bytes(s);
    return out + events(list);
}

std::vector<int8_t> narrow(const std::vector<int16_t>& v)
{
    std::vector<int8_t> out;
    // The shift keeps the high byte and its sign: 20000 becomes 78, and -1 stays -1.
    for (const int16_t x : v)
        out.push_back(static_cast<int8_t>(x >> 8));
    return out;
}

// Bits of a sample's modes byte. With M16 a frame takes two bytes, and since loop points are byte
// offsets, the 16-bit samples below multiply their frame numbers by 2.
constexpr uint8_t M16 = 0x01, MUNSIGNED = 0x02, MLOOP = 0x04, MPINGPONG = 0x08, MREVERSE = 0x10, MSUSTAIN = 0x20,
                  MENVELOPE = 0x40;

// A bidirectional loop over frames 990-998 of 1000, the last frames of the data.
PatchSample lead_in_sample()
{
    PatchSample s = pcm16_sample(sine_wave(1000, 25, 12000), M16 | MLOOP | MPINGPONG);
    // Bytes 1980 to 1996 of 2000, which leaves two frames between the loop and the end of the
    // data.
    s.loop_start = 990 * 2;
    s.loop_end = 998 * 2;
    return s;
}

PatchSample vibrato_sample()
{
    PatchSample s = pcm16_sample(sine_wave(2000, 20, 9000), M16 | MLOOP | MENVELOPE);
    s.loop_start = 500 * 2;
    s.loop_end = 1900 * 2;
    s.fractions = 0x5A;
    s.envelope_rates = {0x3F, 0xCC, 0xC6, 0x3F, 0x3F, 0x3F};
    s.envelope_offsets = {0xF6, 0xD0, 0xA0, 0x10, 0x00, 0x00};
    s.vibrato_sweep = 40, s.vibrato_rate = 200, s.vibrato_depth = 90;
    s.tremolo_sweep = 20, s.tremolo_rate = 100, s.tremolo_depth = 40;
    return s;
}

PatchSample reversed_pingpong_8bit()
{
    PatchSample s = pcm8_sample(narrow(sine_wave(1500, 15, 20000)), MUNSIGNED | MLOOP | MPINGPONG | MREVERSE | MSUSTAIN | MENVELOPE);
    s.data = pcm8_bytes(narrow(sine_wave(1500, 15, 20000)), true);
    // One byte per frame here, so frame numbers and byte offsets are the same.
    s.loop_start = 200;
    s.loop_end = 1400;
    s.sample_rate = 22050;
    s.envelope_rates = {0xC8, 0x3F, 0x3F, 0xD0, 0x3F, 0x3F};
    s.envelope_offsets = {0xF6, 0xF6, 0xF6, 0x00, 0x00, 0x00};
    s.vibrato_sweep = 0, s.vibrato_rate = 250, s.vibrato_depth = 255;
    return s;
}

// Two samples that share the key range, for one patch. The frequencies are in thousandths of a
// hertz: the ranges meet at 261626, middle C, and the upper one ends at 12543854, key 127. Roots,
// rates and balances differ too, so the choice of sample changes the pitch arithmetic.
std::vector<PatchSample> key_split()
{
    std::vector<PatchSample> out;
    for (int32_t part = 0; part < 2; ++part) {
        PatchSample s = pcm16_sample(sine_wave(1200, 12 + 12 * part, 7000), M16 | MLOOP);
        s.loop_start = 0;
        s.loop_end = 1200 * 2;   // the loop ends at the end of the data
        s.root_freq = 200000 * (1 + part);
        s.low_freq = part == 0 ? 0 : 261626;
        s.high_freq = part == 0 ? 261626 : 12543854;
        s.sample_rate = part == 0 ? 8000 : 48000;
        s.balance = part == 0 ? 0 : 15;
        out.push_back(s);
    }
    return out;
}

// Loop points past the data, a data length field that claims more than is stored.
PatchSample damaged_sample()
{
    PatchSample s = pcm16_sample(sine_wave(600, 6, 15000), M16 | MLOOP | MPINGPONG);
    s.loop_start = 1000;
    // Far beyond the 1200 bytes that 600 frames of 16 bits take.
    s.loop_end = 900000;
    // Giving the optional a value makes sample_fields_bytes set the raw length flag, so
    // read_sample_fields keeps this number rather than leaving the field unset.
    s.data_length = 1200;
    return s;
}

// Walks the extremes in an order that matters: the bend range is widened before the bend to 127,
// 127 (16383, the top), and sustain goes down before key 60 is released and up after it. A first
// value with 128 added addresses channel 1, so 128 | 0 is key 0 there. A gap of 16 is 256 frames.
std::vector<FuzzEvent> keyboard_sweep()
{
    return {{FE_NOTE_ON, 127, 100, 8},   {FE_BEND_RANGE, 0, 24, 0},   {FE_PITCH_BEND, 127, 127, 16},
            {FE_NOTE_ON, 128 | 0, 127, 4}, {FE_PITCH_BEND, 0, 0, 16},  {FE_NOTE_OFF, 127, 0, 8},
            {FE_NOTE_ON, 60, 64, 8},      {FE_SUSTAIN, 0, 127, 4},     {FE_NOTE_OFF, 60, 0, 8},
            {FE_SUSTAIN, 0, 0, 16},       {FE_KEY_PRESSURE, 0, 20, 4}, {FE_PAN, 128, 0, 4},
            {FE_SILENCE, 0, 2, 4},        {FE_SILENCE, 128, 1, 8}};
}

void write_voice_seeds(const std::filesystem::path& dir, int& failures)
{
    std::filesystem::create_directories(dir);
    const std::vector<FuzzEvent> note_127 = {{FE_NOTE_ON, 127, 100, 64}, {FE_NOTE_OFF, 127, 0, 16}};
    // Output 0x04 is rate index 4, 44100 Hz, in 16-bit stereo; options 0 means a polyphony of one.
    failures += !write(dir / "lead_in_note_127", voice_input(0x04, 0, 0, {lead_in_sample()}, note_127));
    // 0x24 adds reverb to that format, and 0x1C has 7 in bits 2-4, which gives eight voices.
    failures += !write(dir / "lead_in_bent", voice_input(0x24, 0x1C, 0, {lead_in_sample()}, keyboard_sweep()));
    failures += !write(dir / "vibrato_envelope", voice_input(0x84, 0x05, 0, {vibrato_sample()}, keyboard_sweep()));
    // 0x1A is rate index 2 (22050 Hz) with the mono and 8-bit bits set; 0x0C gives four voices.
    failures += !write(dir / "reversed_pingpong_8bit",
                       voice_input(0x1A, 0x0C, 0, {reversed_pingpong_8bit()}, keyboard_sweep()));
    // 0x12 sets RENDER_FIXED_NOTE, which brings the note byte 72 into play, and five voices; 0x4E
    // is normalized 96000 Hz mono.
    failures += !write(dir / "key_split_fixed_note", voice_input(0x4E, 0x12, 72, key_split(), keyboard_sweep()));
    failures += !write(dir / "damaged_loop", voice_input(0x03, 0x08, 0, {damaged_sample()}, note_127));
}

// A short song over programs 0-7 and the drum keys of the configuration, with a tempo
// change, a bend range set through its registered parameter, bends, sustain and pan.
std::string song(int format)
{
    MidiTrack tempo, lead, drums;
    tempo.tempo(0, 500000).tempo(480, 300000).end();
    // Controllers 101 and 100 select registered parameter 0, the bend range, and must precede
    // controller 6, which stores 24 semitones in whatever is selected.
    lead.controller(0, 0, 101, 0).controller(0, 0, 100, 0).controller(0, 0, 6, 24);
    // Times are ticks since the track's previous event, so each pass lasts 60 + 60 + 30 + 30 = 180
    // ticks, and the tempo change at tick 480 falls in the third. Odd programs hold key 127 bent
    // fully up, even ones key 0 bent fully down.
    for (int program = 0; program < 8; ++program) {
        lead.program(0, 0, program).note_on(0, 0, program % 2 ? 127 : 0, 100).note_on(0, 0, 60 + program, 90);
        // The pedal goes down before the key is released, so the note is held until controller 64
        // returns to 0, 30 ticks later.
        lead.pitch_bend(60, 0, program % 2 ? 16383 : 0).controller(0, 0, 64, 127).note_off(60, 0, 60 + program);
        lead.controller(30, 0, 64, 0).controller(0, 0, 10, program * 16).note_off(30, 0, program % 2 ? 127 : 0);
    }
    lead.end();
    // Channel 9, counted from 0, is the percussion channel, where the key picks the drum.
    for (const int key : {35, 36, 38, 42, 49})
        drums.note_on(0, 9, key, 110).note_off(120, 9, key);
    drums.end();
    // Format 0 allows a single track, so tempo, notes and drums are merged into one; running
    // status omits repeated status bytes, which exercises another path in the parser.
    if (format == 0) {
        MidiTrack all;
        all.running_status(true).tempo(0, 400000).program(0, 1, 5).note_on(0, 1, 127, 127).pitch_bend(240, 1, 16383);
        all.note_on(0, 9, 49, 100).note_off(480, 1, 127).end();
        return midi_file(0, 96, {all});
    }
    return midi_file(1, 480, {tempo, lead, drums});
}

std::string song_input(uint8_t output, uint8_t options, const std::string& midi, const std::vector<PatchFile>& patches)
{
    std::string out = {static_cast<char>(output), static_cast<char>(options)};
    // The patches follow in list order, which decides their names: the first becomes p0.pat.
    // put_chunk stores a 16-bit length, so the song and each patch must stay within 65535 bytes.
    put_chunk(out, 0, midi);
    for (const PatchFile& p : patches)
        put_chunk(out, 1, patch_bytes(p));
    return out;
}

PatchFile file_of(std::vector<PatchSample> samples)
{
    PatchFile f;
    f.samples = std::move(samples);
    return f;
}

void write_song_seeds(const std::filesystem::path& dir, int& failures)
{
    std::filesystem::create_directories(dir);
    const std::vector<PatchFile> patches = {file_of({lead_in_sample()}), file_of({vibrato_sample()}),
                                            file_of({reversed_pingpong_8bit()}), file_of(key_split())};
    failures += !write(dir / "format1_four_patches", song_input(0x04, 0x0C, song(1), patches));
    // 0x22 is 22050 Hz with reverb; 0x0E selects the WAV driver through bit 1 and four voices
    // through bits 2-4.
    failures += !write(dir / "format1_wav_reverb", song_input(0x22, 0x0E, song(1), patches));
    failures += !write(dir / "format0_wav_8bit_mono", song_input(0x18, 0x02, song(0), patches));
    failures += !write(dir / "format1_exact_timing", song_input(0x04, 0x0C | RENDER_EXACT_TIMING, song(1), patches));
    // Only p0 and p1 are supplied here, the damaged patch first, at 48000 Hz with normalizing and
    // eight voices.
    failures += !write(dir / "rmid_damaged_patch", song_input(0x45, 0x1C, rmid_file(song(1)),
                                                             {file_of({damaged_sample()}), patches[1]}));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_writer DIR\n");
        return 2;
    }
    // Both writers add to this one count, so a failed file does not stop the rest and still makes
    // the exit status 1.
    int failures = 0;
    write_voice_seeds(std::filesystem::path(argv[1]) / "voice_render", failures);
    write_song_seeds(std::filesystem::path(argv[1]) / "song_render", failures);
    if (failures != 0)
        std::fprintf(stderr, "fuzz_seed_writer: %d files not written\n", failures);
    return failures == 0 ? 0 : 1;
}
