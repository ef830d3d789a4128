#include "tools/patch_set.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "records/instrument.h"
#include "tools/patch_programs.h"
#include "tools/patch_synthesis.h"

namespace {

double note_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

constexpr int32_t NO_PAN = -999;

struct DrumKey {
    int32_t key;
    const char* patch;   // shared patches play at different keys
    int32_t note;        // note= in the configuration, or -1: prepared for its own key
    int32_t pan;         // configuration pan (-100 left .. 100 right), or NO_PAN
};

// Toms take their height from the key; the low one of each hand-drum pair is the
// high one's patch fixed at a lower note, since its key lies above the high one's.
const DrumKey DRUM_KEYS[] = {
    {27, "drum_high_q", 60, NO_PAN},         {28, "drum_slap", 60, -20},
    {29, "drum_scratch_push", 60, 30},       {30, "drum_scratch_pull", 60, 30},
    {31, "drum_sticks", 60, NO_PAN},         {32, "drum_square_click", 60, NO_PAN},
    {33, "drum_metronome_click", 60, NO_PAN}, {34, "drum_metronome_bell", 60, NO_PAN},
    {35, "drum_kick_acoustic", -1, NO_PAN}, {36, "drum_kick", -1, NO_PAN},
    {37, "drum_side_stick", 60, NO_PAN},    {38, "drum_snare_acoustic", -1, NO_PAN},
    {39, "drum_hand_clap", 60, -10},        {40, "drum_snare_electric", -1, NO_PAN},
    {41, "drum_tom", -1, -50},              {42, "drum_hihat_closed", 60, 30},
    {43, "drum_tom", -1, -35},              {44, "drum_hihat_pedal", 60, 30},
    {45, "drum_tom", -1, -20},              {46, "drum_hihat_open", 60, 30},
    {47, "drum_tom", -1, -5},               {48, "drum_tom", -1, 10},
    {49, "drum_crash", 60, -40},            {50, "drum_tom", -1, 25},
    {51, "drum_ride", 60, 45},              {52, "drum_china", 60, -60},
    {53, "drum_ride_bell", 60, 45},         {54, "drum_tambourine", 60, 50},
    {55, "drum_splash", 60, -30},           {56, "drum_cowbell", -1, 20},
    {57, "drum_crash", 57, 40},             {58, "drum_vibraslap", 60, 60},
    {59, "drum_ride", 58, 50},              {60, "drum_bongo", -1, 60},
    {61, "drum_bongo", 55, 50},             {62, "drum_conga_mute", -1, -50},
    {63, "drum_conga", -1, -60},            {64, "drum_conga", 58, -40},
    {65, "drum_timbale", -1, 40},           {66, "drum_timbale", 60, 30},
    {67, "drum_agogo", -1, -30},            {68, "drum_agogo", 62, -20},
    {69, "drum_cabasa", 60, 70},            {70, "drum_maracas", 60, -70},
    {71, "drum_whistle_short", 60, 0},      {72, "drum_whistle_long", 60, 0},
    {73, "drum_guiro_short", 60, 40},       {74, "drum_guiro_long", 60, 40},
    {75, "drum_claves", -1, -50},           {76, "drum_woodblock", -1, 60},
    {77, "drum_woodblock", 71, 50},         {78, "drum_cuica_mute", 60, -40},
    {79, "drum_cuica_open", 60, -40},       {80, "drum_triangle_mute", 60, 70},
    {81, "drum_triangle_open", 60, 70},
    {82, "drum_shaker", 60, -60},           {83, "drum_jingle_bell", 60, 45},
    {84, "drum_bell_tree", 60, 55},         {85, "drum_castanets", 60, 25},
    {86, "drum_surdo_mute", 60, -25},       {87, "drum_surdo_open", 60, -25},
};

uint32_t seed_of(const std::string& name)
{
    uint32_t h = 2166136261u;   // FNV-1a: a stable seed per patch name
    for (const char c : name)
        h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return h;
}

PatchFile patch_of(std::vector<PatchSample> samples, const std::string& description)
{
    PatchFile f;
    f.header_text = "GF1PATCH110";
    f.description = description.substr(0, 59);
    f.voices = 14;
    f.waveforms = static_cast<uint16_t>(samples.size());
    f.samples = std::move(samples);
    return f;
}

void set_lfos(PatchSample& s, const Program& p)
{
    s.tremolo_sweep = p.tremolo[0], s.tremolo_rate = p.tremolo[1], s.tremolo_depth = p.tremolo[2];
    s.vibrato_sweep = p.vibrato[0], s.vibrato_rate = p.vibrato[1], s.vibrato_depth = p.vibrato[2];
}

NamedPatch make_melodic(const Program& p, int32_t number)
{
    const uint32_t seed = seed_of(p.name);
    std::vector<PatchSample> samples;
    // Sample r covers [edges[r], edges[r + 1]) of the keyboard; the outer ones reach to
    // the ends, so every key finds a sample. The ranges narrow as they rise, to a third
    // of the lowest one's width at the top: a sample's harmonics must stay in the band at
    // its range's top key, and a narrower range loses fewer of them at its bottom key,
    // while the long low samples stay few.
    std::vector<double> edges = {static_cast<double>(p.low_note)};
    double weights = 0;
    for (int32_t r = 0; r < p.ranges; ++r)
        weights += p.ranges > 1 ? 3.0 - 2.0 * r / (p.ranges - 1) : 1.0;
    for (int32_t r = 0; r < p.ranges; ++r)
        edges.push_back(edges.back() + (p.high_note - p.low_note) * (p.ranges > 1 ? 3.0 - 2.0 * r / (p.ranges - 1) : 1.0) / weights);
    for (int32_t r = 0; r < p.ranges; ++r) {
        const double edge_low = edges[static_cast<size_t>(r)];
        const double edge_high = r + 1 == p.ranges ? p.high_note : edges[static_cast<size_t>(r) + 1];
        const double root_note = std::round((edge_low + edge_high) / 2);
        // The last sample plays up to the program's top key; its range says so.
        double top_note = r + 1 == p.ranges ? std::min(p.high_note, 108) : std::ceil(edge_high) - 0.5;
        if (p.fixed_note >= 0)
            top_note = p.fixed_note;   // prepared for that note, it plays nothing higher
        const double top_hz = note_hz(top_note);
        const double nominal = p.ranges == 1 ? note_hz(60) : note_hz(root_note);
        Wave w;
        switch (p.kind) {
        case TONE: w = harmonic_tone(p.tone, nominal, top_hz, seed + static_cast<uint32_t>(r)); break;
        case PLUCK: w = pluck(p.pluck_spec, nominal, top_hz, seed + static_cast<uint32_t>(r)); break;
        case MALLET: w = mallet(p.mallet_spec, nominal, top_hz, seed + static_cast<uint32_t>(r)); break;
        case DRUMLIKE: {
            DrumSpec d = p.drum_spec;
            const double ratio = nominal / note_hz(60);
            for (Sweep* sw : {&d.body, &d.overtone})
                sw->start_hz *= ratio, sw->end_hz *= ratio;
            w = drum(d, nominal, top_hz, seed + static_cast<uint32_t>(r));
            break;
        }
        case TEXTURE: w = texture(p.texture_spec, nominal, top_hz, seed + static_cast<uint32_t>(r)); break;
        }
        const bool sustains = w.loop_end > w.loop_start;
        const uint8_t extra = static_cast<uint8_t>(p.kind == TEXTURE && sustains ? MODE_PINGPONG : 0);
        PatchSample s = store(w, p.format, 0.8, sustains ? 0.28 : 0.45, extra);
        if (p.reverse) {
            s.modes |= MODE_REVERSE;
            s.loop_start = s.loop_end = 0;
        }
        if (!p.envelope_off)
            apply_envelope(s, p.envelope);
        set_lfos(s, p);
        s.wave_name = "w" + std::to_string(r);
        s.low_freq = r == 0 ? 0 : millihertz(note_hz(std::ceil(edge_low) - 0.5));
        s.high_freq = millihertz(note_hz(top_note));
        s.balance = 7;
        samples.push_back(std::move(s));
    }
    char name[64];
    std::snprintf(name, sizeof name, "gm%03d_%s", number, p.name);
    return {name, patch_of(std::move(samples), p.name)};
}

// The highest pitch a drum patch is played at: its keys' own, or their fixed notes.
int32_t top_key_of(const DrumPatch& d)
{
    int32_t top = d.root_key;
    for (const DrumKey& k : DRUM_KEYS)
        if (std::string(k.patch) == d.name)
            top = std::max(top, k.note >= 0 ? k.note : k.key);
    return top;
}

NamedPatch make_drum(const DrumPatch& d)
{
    const int32_t top = top_key_of(d);
    Wave w = drum(d.spec, note_hz(d.root_key), note_hz(top), seed_of(d.name));
    PatchSample s = store(w, d.format, 0.85, 0.5, 0);
    apply_envelope(s, free_decay(0.001, 1.0, 0.0, std::max(0.3, d.spec.length_seconds * 2.5)));
    s.wave_name = "drum";
    s.low_freq = 0;
    s.high_freq = millihertz(note_hz(top));
    return {d.name, patch_of({std::move(s)}, d.name)};
}

const DrumPatch* find_drum(const std::vector<DrumPatch>& patches, const char* name)
{
    for (const DrumPatch& d : patches)
        if (std::string(d.name) == name)
            return &d;
    return nullptr;
}

// Every amp= of the configuration carries this factor: with it a dense arrangement
// at channel volume 100 stays below full scale at the default output level of 70 %.
constexpr double MIX_LEVEL = 0.55;

int32_t config_amp(int32_t amp) { return static_cast<int32_t>(std::lround(amp * MIX_LEVEL)); }

}  // namespace

std::vector<NamedPatch> build_patch_set()
{
    std::vector<NamedPatch> set;
    const std::vector<Program> programs = melodic_programs();
    for (size_t i = 0; i < programs.size(); ++i)
        set.push_back(make_melodic(programs[i], static_cast<int32_t>(i)));
    const std::vector<DrumPatch> drums = drum_patches();
    for (const DrumPatch& d : drums)
        set.push_back(make_drum(d));
    return set;
}

std::string patch_set_config()
{
    const std::vector<Program> programs = melodic_programs();
    const std::vector<DrumPatch> drums = drum_patches();
    std::string out = "# The bundled patch set: General MIDI programs and drum set 0, made by orvastel-patchgen.\n\nbank 0\n";
    char line[160];
    for (size_t i = 0; i < programs.size(); ++i) {
        const Program& p = programs[i];
        int n = std::snprintf(line, sizeof line, "%zu gm%03zu_%s amp=%d", i, i, p.name, config_amp(p.amp));
        if (p.fixed_note >= 0)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " note=%d", p.fixed_note);
        out += line;
        out += '\n';
    }
    out += "\ndrumset 0\n";
    for (const DrumKey& k : DRUM_KEYS) {
        const DrumPatch* d = find_drum(drums, k.patch);
        int n = std::snprintf(line, sizeof line, "%d %s amp=%d", k.key, k.patch, config_amp(d != nullptr ? d->amp : 100));
        if (k.note >= 0)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " note=%d", k.note);
        if (k.pan == 0)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " pan=center");
        else if (k.pan != NO_PAN)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " pan=%d", k.pan);
        out += line;
        out += '\n';
    }
    return out;
}

int write_patch_set(const std::string& directory, const std::string& config_name)
{
    auto write_file = [](const std::string& path, const std::string& bytes) {
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || std::fflush(f.get()) != 0) {
            std::fprintf(stderr, "orvastel-patchgen: cannot write %s\n", path.c_str());
            return -1;
        }
        return 0;
    };
    for (const NamedPatch& p : build_patch_set())
        if (write_file(directory + "/" + p.name + ".pat", patch_bytes(p.file)) != 0)
            return -1;
    return write_file(directory + "/" + config_name, patch_set_config());
}
