/*
 * Checks how the INI settings are found, loaded, limited and saved, using real files in a
 * temporary directory for each test. Loading writes straight into global engine state, so the
 * fixture saves those globals first, points HOME and XDG_CONFIG_HOME into its directory and
 * installs a recording control in place of message boxes. A test then writes an INI file, runs the
 * start-up, the loader or the command line's reader, and compares globals, window steps, recorded
 * messages or the file's bytes. Tables of cases drive the checks of ranges and file locations.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/settings.h"
#include "instruments/patch_config.h"
#include "instruments/patch_loader.h"
#include "output/drivers.h"
#include "platform/messages.h"
#include "platform/profile_store.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/engine_state.h"
#include "records/file_helpers.h"
#include "records/random.h"
#include "tests/support/bank_tables.h"
#include "tests/support/patch_writer.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    // Keeps the pointer to the name and not a copy, so the name must outlive the guard; the uses
    // here pass literals. The old value is copied before set() changes the environment and may
    // invalidate it.
    EnvGuard(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~EnvGuard() { set(old_ ? old_->c_str() : nullptr); }
    // A copy would restore the variable a second time, perhaps over a later change.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    // A null value removes the variable, while an empty string sets it to empty; SettingsLocate
    // tests both. Calling this again does not touch old_, so the destructor still brings back the
    // value from before the guard.
    void set(const char* value)
    {
        if (value != nullptr)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty when the variable was unset, so that it is removed again and not left as an empty
    // string.
    std::optional<std::string> old_;
};

// Counts the calls of each window step and keeps the last volume and slider values, so a test can
// tell a step that did not run from one that ran with 0.
struct WindowSteps {
    int message_window = 0;
    int topmost = 0;
    int volume_calls = 0;
    int32_t volume = 0;
    int32_t slider = 0;
};
// One record for the whole file, handed out as the hooks' context. SetUp clears it, and a test
// that loads more than once has to clear it itself.
WindowSteps steps;

// The steps reach their record through the hooks' context, as a window would.
void show_message_window(void* context) { ++static_cast<WindowSteps*>(context)->message_window; }
void make_topmost(void* context) { ++static_cast<WindowSteps*>(context)->topmost; }
// The two numbers can differ: a volume of 150 is passed on with the slider at its end, 100.
void show_volume(void* context, int32_t volume, int32_t slider)
{
    WindowSteps& s = *static_cast<WindowSteps*>(context);
    ++s.volume_calls;
    s.volume = volume;
    s.slider = slider;
}

// Every global the settings touch, kept and restored around each test. The patch path
// list only grows, which no other test depends on.
struct SavedGlobals {
    // The initialisers take the values at the moment the object is made. The drivers are kept as
    // whole copies, so rate, encoding, polyphony and buffer count come back together.
    OutputDriver wave_out = engine.wave_out_driver, wav_file = engine.wav_file_driver;
    OutputDriver* current = engine.current_output;
    int32_t level = engine.output_level_percent, fx = engine.effects, rvol = engine.reverb_volume, rtime = engine.reverb_time;
    int32_t fast = engine.fast_attack, sus = engine.sustain_setting, norm = engine.normalize;
    int32_t rate = engine.control_rate, per_control = engine.samples_per_control, voices = engine.voice_count;
    int32_t dbg = debug, top = on_top, bufs = buffers;
    // These are copies of the text, as the settings are stored into the same fields again on
    // loading.
    std::string path = patch_path, config = patch_config, output = output_path;
    std::string instrument = engine.default_instrument_name, ini = ini_path;
    ControlInterface* control = engine.control_interface;
    uint32_t random = engine.random_state;
    Instrument* instrument_loaded = engine.default_instrument;
    int32_t program = engine.default_program;

    // Brings back just what is listed here. A new global that the settings write needs a member
    // above and a line below, or its value leaks into later tests.
    void restore() const
    {
        engine.wave_out_driver = wave_out;
        engine.wav_file_driver = wav_file;
        engine.current_output = current;
        engine.output_level_percent = level;
        engine.effects = fx;
        engine.reverb_volume = rvol;
        engine.reverb_time = rtime;
        engine.fast_attack = fast;
        engine.sustain_setting = sus;
        engine.normalize = norm;
        engine.control_rate = rate;
        engine.samples_per_control = per_control;
        engine.voice_count = voices;
        debug = dbg;
        on_top = top;
        buffers = bufs;
        // These texts live in fields of limited size, so they are written back through the same
        // function that fills them.
        store_setting(patch_path, path);
        store_setting(patch_config, config);
        store_setting(output_path, output);
        store_setting(engine.default_instrument_name, instrument);
        ini_path = ini;
        engine.control_interface = control;
        engine.random_state = random;
        // An instrument loaded by the test is released here before its pointer is overwritten. The
        // one from before the test is left alone, since the restored pointer refers to it.
        if (engine.default_instrument != instrument_loaded)
            release_instrument(engine.default_instrument);
        engine.default_instrument = instrument_loaded;
        engine.default_program = program;
    }
};

class Settings : public testing::Test {
protected:
    void SetUp() override
    {
        // Each call returns the hook that was in place, which TearDown puts back. With all three
        // null, messages are left to the recording control installed next.
        old_box_ = set_message_box_hook(nullptr);
        old_line_ = set_message_line_hook(nullptr);
        old_status_ = set_status_text_hook(nullptr);
        install_recording_control();
        reset_bank_tables();
        steps = WindowSteps{};
        // The config directory is not created, so there is no user file unless a test or the
        // program itself makes one.
        std::filesystem::create_directories(dir_.file("bin"));
        std::filesystem::create_directories(dir_.file("home"));
        // No file is made under this name. The path just tells the settings code which directory
        // counts as the program's.
        exe_ = dir_.file("bin/orvastel");
    }
    void TearDown() override
    {
        // The bank tables are emptied here as well as in SetUp, so that the instrument names a
        // test read do not stay for the next user of the engine.
        reset_bank_tables();
        saved_.restore();
        set_message_box_hook(old_box_);
        set_message_line_hook(old_line_);
        set_status_text_hook(old_status_);
    }

    // Takes the operations from engine.control_interface, so it is to be called after SetUp has
    // installed the recording control.
    StartupHooks hooks() const
    {
        return StartupHooks{.operations = *engine.control_interface,
                            .context = &steps,
                            .show_message_window = show_message_window,
                            .make_topmost = make_topmost,
                            .show_volume = show_volume};
    }
    // The program the settings are found beside: one in the test's own directory.
    StartupOptions program_options() const
    {
        StartupOptions options;
        // The pointer refers to exe_, so the options must not outlive the fixture.
        options.program_path = exe_.c_str();
        return options;
    }
    // Together with user_file() these are the two places most tests look at: beside the program,
    // and under XDG_CONFIG_HOME.
    std::string beside_program() const { return dir_.file("bin/Orvastel.ini"); }
    std::string user_file() const { return dir_.file("config/orvastel/Orvastel.ini"); }
    // An INI file beside the program whose patch configuration can be read.
    std::string write_ini(const std::string& orvastel_keys, const std::string& rest = "")
    {
        // A small valid configuration, so that load_settings returns 1 and a failure points at the
        // settings under test.
        const std::string config = dir_.write("bin/test.cfg", "bank 0\n0 piano\n");
        // The keys go directly below PatchConfig and so belong to [Orvastel]. The rest comes last
        // because it opens sections of its own, and every key after that would belong to those.
        return dir_.write("bin/Orvastel.ini",
                          "[Orvastel]\nPatchConfig=" + config + "\n" + orvastel_keys + rest);
    }
    std::vector<std::string> box_texts() const
    {
        std::vector<std::string> texts;
        for (const MessageBoxRecord& box : recorder().boxes)
            texts.push_back(box.text);
        return texts;
    }

    // Members are initialised in this order: the globals are saved before the test touches them,
    // and dir_ exists before the two guards ask it for paths.
    SavedGlobals saved_;
    TempDir dir_;
    std::string exe_;
    // The temporary string lasts until the guard is built, and setenv copies the text. The guards
    // are destroyed before dir_, so the variables are put back before the directory goes.
    EnvGuard xdg_{"XDG_CONFIG_HOME", dir_.file("config").c_str()};
    EnvGuard home_{"HOME", dir_.file("home").c_str()};
    MessageBoxHook old_box_ = nullptr;
    MessageLineHook old_line_ = nullptr;
    StatusTextHook old_status_ = nullptr;
};

// The section names are easily confused: [winaudio] fills engine.wave_out_driver and [waveout]
// fills engine.wav_file_driver. Both start with these values.
const char* const DRIVER_DEFAULTS = "PlayRate=16000\nStereo=1\n16Bit=1\nEnvelopeRate=1230\nPolyphony=32\n";

TEST_F(Settings, FirstStartWritesEveryDefault)
{
    const StartupHooks startup = hooks();
    configure_at_startup(startup, program_options());

    EXPECT_EQ(ini_path, beside_program());
    // The whole text is compared, so the order of keys and sections counts too. Changing a default
    // or adding a key means changing this string and the one in SaveKeepsHandEditedLines.
    EXPECT_EQ(read_file(beside_program()),
              std::string("[Orvastel]\nDebug=0\nOnTop=0\nPatchPath=ORVASTEL.cfg\nPatchConfig=ORVASTEL.cfg\n"
                          "Volume=70\nFastAttack=0\nSustain=0\nNormalize=0\nOutputPath=\nBuffers=3\n"
                          "Effects=0\nReverbVol=40\nReverbTime=50\n[winaudio]\n") +
                  DRIVER_DEFAULTS + "[waveout]\n" + DRIVER_DEFAULTS);
    // No configuration file: the reader's failure, then the start-up's.
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Unable to read Patch configuration file",
                                                     "Unable to load Orvastel configuration"}));
    EXPECT_EQ(recorder().open_count, 1);
    EXPECT_EQ(engine.control_interface->read_command, startup.operations.read_command);
    EXPECT_EQ(engine.control_rate, 1230);
    EXPECT_EQ(engine.samples_per_control, 13);   // 16000 / 1230 = 13.0081, by integer division
    EXPECT_EQ(engine.voice_count, 32);
    // The volume step runs even when nothing was set, with the default. The message window and
    // topmost steps stay out because Debug and OnTop are 0.
    EXPECT_EQ(steps.volume_calls, 1);
    EXPECT_EQ(steps.message_window + steps.topmost, 0);
}


TEST_F(Settings, ReadOnlyStartWritesNothing)
{
    StartupOptions options = program_options();
    options.read_only = true;
    configure_at_startup(hooks(), options);
    EXPECT_EQ(ini_path, beside_program());
    // A normal first start would create this file, as the test before shows.
    EXPECT_FALSE(std::filesystem::exists(beside_program()));
    EXPECT_FALSE(std::filesystem::exists(user_file()));
}

TEST_F(Settings, WindowStepsFollowTheSettings)
{
    struct Case {
        const char* keys;
        int message_window, topmost;
        int32_t volume, slider;
    };
    // OnTop=7 shows that a value other than 1 also counts as on. Volume 150 stays 150 for the
    // engine while the slider stops at 100, and -5 becomes 0 for both. The last case leaves Debug
    // and OnTop out.
    const Case cases[] = {
        {"Debug=1\nOnTop=7\nVolume=150\n", 1, 1, 150, 100},
        {"Debug=0\nOnTop=0\nVolume=-5\n", 0, 0, 0, 0},
        {"Volume=42\n", 0, 0, 42, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        steps = WindowSteps{};
        write_ini(c.keys);
        EXPECT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
        EXPECT_EQ(steps.message_window, c.message_window);
        EXPECT_EQ(steps.topmost, c.topmost);
        // The counter was cleared for this case, so 1 means one call in each load.
        EXPECT_EQ(steps.volume_calls, 1);
        EXPECT_EQ(steps.volume, c.volume);
        EXPECT_EQ(steps.slider, c.slider);
        EXPECT_EQ(engine.output_level_percent, c.volume);
    }
    // The command line has no window: null steps are skipped.
    write_ini("Debug=1\nOnTop=1\n");
    // With the three steps null, Debug and OnTop must still reach their variables although there
    // is no window to act on.
    StartupHooks no_window = hooks();
    no_window.show_message_window = nullptr;
    no_window.make_topmost = nullptr;
    no_window.show_volume = nullptr;
    EXPECT_EQ(load_settings(no_window, program_options()), 1);
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(on_top, 1);
}

TEST_F(Settings, EverySettingReachesItsVariable)
{
    // The values differ from the defaults and mostly from one another, so a key stored in the
    // wrong variable shows.
    write_ini("PatchPath=/patches\nFastAttack=1\nSustain=2\nNormalize=3\nOutputPath=/out\n"
              "Effects=1\nReverbVol=90\nReverbTime=200\n",
              "[winaudio]\nPlayRate=44100\n16Bit=0\nEnvelopeRate=2000\nPolyphony=64\n"
              "[waveout]\nPlayRate=22050\nStereo=0\n");
    ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
    EXPECT_STREQ(patch_path, "/patches");
    EXPECT_STREQ(engine.patch_path_list->directory, "/patches");
    // Puts three settings into one number: 1, 2 and 3 become the hex digits 1, 2 and 3. A failure
    // then shows at once which were swapped or lost.
    EXPECT_EQ((engine.fast_attack << 8) | (engine.sustain_setting << 4) | engine.normalize, 0x123);
    EXPECT_STREQ(output_path, "/out");
    EXPECT_EQ(engine.effects, 1);
    EXPECT_EQ(engine.reverb_volume, 90);
    EXPECT_EQ(engine.reverb_time, 200);
    // "Stereo" 0 in the file driver's section makes only WAV files mono.
    EXPECT_EQ(engine.wave_out_driver.encoding, 0);
    EXPECT_EQ(engine.wav_file_driver.encoding, ENCODING_MONO | ENCODING_16BIT);
    EXPECT_EQ(engine.wave_out_driver.rate, 44100);
    EXPECT_EQ(engine.wav_file_driver.rate, 22050);
    EXPECT_EQ(engine.wave_out_driver.polyphony, 64);
    // [waveout] gives no Polyphony, so the default of 32 holds there; the 64 of the other section
    // must not carry over.
    EXPECT_EQ(engine.wav_file_driver.polyphony, 32);
    // The engine's copies come from the wave-out driver.
    EXPECT_EQ(engine.control_rate, 2000);
    EXPECT_EQ(engine.samples_per_control, 22);   // 44100 / 2000 = 22.05
    EXPECT_EQ(engine.voice_count, 64);
    // The pointer is checked first, as comparing the text of a null name would tell less than a
    // clear failure.
    ASSERT_NE((*engine.melodic_banks[0])[0].name, nullptr);
    EXPECT_STREQ((*engine.melodic_banks[0])[0].name, "piano");
}

TEST_F(Settings, NamesInOtherLetterCasesAreFound)
{
    const std::string config = dir_.write("bin/test.cfg", "bank 0\n");
    // Section names and keys are written in other cases than the program writes them; the lookup
    // must ignore case for both.
    dir_.write("bin/Orvastel.ini", "[ORVASTEL]\npatchconfig=" + config + "\nVOLUME=55\n[WinAudio]\nplayRATE=22050\n");
    ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
    EXPECT_EQ(engine.output_level_percent, 55);
    EXPECT_EQ(engine.wave_out_driver.rate, 22050);
}

// One row: the lines as a user might have typed them, then the values that must come out.
struct RangeCase {
    const char* keys;   // in the wave-out driver's section; "Buffers" goes to the main one
    int32_t rate, envelope_rate, polyphony, buffer_count;
    int32_t samples_per_control;   // rate / envelope rate, by integer division
};

class SettingsRange : public Settings, public testing::WithParamInterface<RangeCase> {};

TEST_P(SettingsRange, HandEditedValuesComeBackIntoRange)
{
    const RangeCase& c = GetParam();
    std::string main_keys, driver_keys;
    // Takes the text apart line by line and sorts each into its section. Every line has to end in
    // a newline: without one find() gives npos, npos + 1 is 0, and the loop would not move on.
    for (std::string_view rest = c.keys; !rest.empty();) {
        const size_t end = rest.find('\n') + 1;
        const std::string_view line = rest.substr(0, end);
        (line.starts_with("Buffers") ? main_keys : driver_keys) += line;
        rest.remove_prefix(end);
    }
    write_ini(main_keys, "[winaudio]\n" + driver_keys);
    ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
    // A play rate outside 4000 to 192000 goes back to the default and not to the nearest limit:
    // 3999 and 192001 both give 16000.
    EXPECT_EQ(engine.wave_out_driver.rate, c.rate);
    // Zero, negative or unreadable values give 1230. A rate above the play rate is lowered to the
    // play rate as corrected: PlayRate=0 with EnvelopeRate=20000 ends as 16000 and 16000, and so
    // one sample for each control step.
    EXPECT_EQ(engine.wave_out_driver.envelope_rate, c.envelope_rate);
    // Here the nearest limit is taken, 1 or 128: 500 gives 128, and 0 and -3 give 1.
    EXPECT_EQ(engine.wave_out_driver.polyphony, c.polyphony);
    EXPECT_EQ(engine.wave_out_driver.buffer_count, c.buffer_count);
    // Buffers is one setting for both drivers, kept between 1 and 64, so the file driver must show
    // the same number.
    EXPECT_EQ(engine.wav_file_driver.buffer_count, c.buffer_count);
    EXPECT_EQ(buffers, c.buffer_count);
    EXPECT_EQ(engine.samples_per_control, c.samples_per_control);
    EXPECT_EQ(engine.voice_count, c.polyphony);
    // The command line's reader gives the same numbers.
    const RenderSetup setup = read_render_setup("winaudio", program_options());
    // The reader for rendering returns its values in a structure instead of the engine, so its
    // limits are checked separately against the same row.
    EXPECT_EQ(setup.settings.play_rate, c.rate);
    EXPECT_EQ(setup.settings.envelope_rate, c.envelope_rate);
    EXPECT_EQ(setup.settings.polyphony, c.polyphony);
    EXPECT_EQ(setup.buffers, c.buffer_count);
}

// 16000 / 1230 = 13.008 → 13; 192000 / 1230 = 156.1 → 156; equal rates give 1.
const RangeCase range_cases[] = {
    {"EnvelopeRate=0\n", 16000, 1230, 32, 3, 13},
    {"EnvelopeRate=-5\n", 16000, 1230, 32, 3, 13},
    {"EnvelopeRate=abc\n", 16000, 1230, 32, 3, 13},
    {"PlayRate=0\n", 16000, 1230, 32, 3, 13},
    {"PlayRate=1000000000\n", 16000, 1230, 32, 3, 13},
    {"PlayRate=3999\n", 16000, 1230, 32, 3, 13},
    {"PlayRate=4000\nEnvelopeRate=4000\n", 4000, 4000, 32, 3, 1},
    {"PlayRate=192000\n", 192000, 1230, 32, 3, 156},
    {"PlayRate=192001\n", 16000, 1230, 32, 3, 13},
    {"PlayRate=11025\nEnvelopeRate=50000\n", 11025, 11025, 32, 3, 1},
    {"PlayRate=0\nEnvelopeRate=20000\n", 16000, 16000, 32, 3, 1},
    {"Polyphony=500\n", 16000, 1230, 128, 3, 13},
    {"Polyphony=0\n", 16000, 1230, 1, 3, 13},
    {"Polyphony=-3\n", 16000, 1230, 1, 3, 13},
    {"Buffers=0\n", 16000, 1230, 32, 1, 13},
    {"Buffers=-7\n", 16000, 1230, 32, 1, 13},
    {"Buffers=8\n", 16000, 1230, 32, 8, 13},
    {"Buffers=64\n", 16000, 1230, 32, 64, 13},
    {"Buffers=65\n", 16000, 1230, 32, 64, 13},
    {"Buffers=2147483647\n", 16000, 1230, 32, 64, 13},
    {"Polyphony=-2147483648\nEnvelopeRate=-2147483648\n", 16000, 1230, 1, 3, 13},
    {"PlayRate=-2147483648\nEnvelopeRate=2147483647\n", 16000, 16000, 32, 3, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, SettingsRange, testing::ValuesIn(range_cases));

// The main section's numbers, limited as the dialogs and the command line's options
// limit them; the extreme values once overflowed the mix's gain arithmetic.
struct MainRangeCase {
    // One row: lines for [Orvastel], then the volume, the slider position and the two reverb
    // values expected.
    const char* keys;
    int32_t volume, slider, reverb_volume, reverb_time;
};

class SettingsMainRange : public Settings, public testing::WithParamInterface<MainRangeCase> {};

TEST_P(SettingsMainRange, NumbersComeBackIntoRange)
{
    const MainRangeCase& c = GetParam();
    write_ini(c.keys);
    ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
    // The volume is kept between 0 and 800 and the slider between 0 and 100, so 2147483647 gives
    // 800 for the engine and 100 for the slider.
    EXPECT_EQ(engine.output_level_percent, c.volume);
    EXPECT_EQ(steps.volume, c.volume);
    EXPECT_EQ(steps.slider, c.slider);
    EXPECT_EQ(engine.reverb_volume, c.reverb_volume);
    EXPECT_EQ(engine.reverb_time, c.reverb_time);
    // The section named here does not matter for these values, which come from [Orvastel].
    const RenderSetup setup = read_render_setup("waveout", program_options());
    EXPECT_EQ(setup.settings.volume, c.volume);
    EXPECT_EQ(setup.settings.reverb_vol, c.reverb_volume);
    EXPECT_EQ(setup.settings.reverb_time, c.reverb_time);
}

// The command line's reader: every setting into its field, from the section asked for,
// and the engine left as it was.
TEST_F(Settings, RenderSetupReadsTheFileWithoutTheEngine)
{
    // The two driver sections have different rates, so that a value from the wrong section shows.
    write_ini("PatchPath=/patches\nFastAttack=1\nSustain=2\nNormalize=3\nOutputPath=/out\nEffects=1\n"
              "DefaultInst=piano\nBuffers=9\n",
              "[winaudio]\nPlayRate=22050\n[waveout]\nPlayRate=44100\nStereo=0\n16Bit=0\nEnvelopeRate=4410\n"
              "Polyphony=100\n");
    // Kept for the last check: reading the setup must not store the file's rate in the engine.
    const int32_t rate_before = engine.wav_file_driver.rate;
    const RenderSetup setup = read_render_setup("waveout", program_options());
    // Written with its namespace because the fixture in this file is also called Settings.
    const orvastel::Settings& s = setup.settings;
    EXPECT_EQ(s.play_rate, 44100);
    EXPECT_FALSE(s.stereo);
    EXPECT_FALSE(s.sixteen_bit);
    EXPECT_EQ(s.envelope_rate, 4410);
    EXPECT_EQ(s.polyphony, 100);
    // Sustain=2 and Normalize=3 count as switched on, like any value other than 0 tried here.
    EXPECT_TRUE(s.fast_attack && s.sustain && s.normalize && s.effects);
    EXPECT_EQ(s.default_instrument, "piano");
    EXPECT_EQ(setup.patch_paths, std::vector<std::string>{"/patches"});
    EXPECT_EQ(setup.patch_config, dir_.file("bin/test.cfg"));
    EXPECT_EQ(setup.output_path, "/out");
    EXPECT_EQ(setup.buffers, 9);
    // The same file gives other numbers when the other section is asked for.
    EXPECT_EQ(read_render_setup("winaudio", program_options()).settings.play_rate, 22050);
    EXPECT_EQ(ini_path, beside_program());
    EXPECT_TRUE(ini_read_failure.empty());
    EXPECT_EQ(engine.wav_file_driver.rate, rate_before);
}

// The rows lie at each limit, one beyond it and at the ends of the 32-bit range. In the last row
// the number does not fit in 32 bits; it is read as the largest value and then limited to 800,
// while the reverb values stay at their defaults.
const MainRangeCase main_range_cases[] = {
    {"", 70, 70, 40, 50},
    {"Volume=-2147483648\nReverbVol=-2147483648\nReverbTime=-2147483648\n", 0, 0, 0, 0},
    {"Volume=2147483647\nReverbVol=2147483647\nReverbTime=2147483647\n", 800, 100, 100, 250},
    {"Volume=800\nReverbVol=100\nReverbTime=250\n", 800, 100, 100, 250},
    {"Volume=801\nReverbVol=101\nReverbTime=251\n", 800, 100, 100, 250},
    {"Volume=0\nReverbVol=0\nReverbTime=0\n", 0, 0, 0, 0},
    {"Volume=-1\nReverbVol=-1\nReverbTime=-1\n", 0, 0, 0, 0},
    {"Volume=99999999999999999999\n", 800, 100, 40, 50},   // saturated by the reading first
};
INSTANTIATE_TEST_SUITE_P(Cases, SettingsMainRange, testing::ValuesIn(main_range_cases));

// An endless or huge settings file is refused with one line naming it and the bound (no
// box), and start-up goes on with every default; an endless configuration file likewise.
TEST_F(Settings, OversizedFilesAreRefusedWithTheirNameAndTheBound)
{
    StartupOptions options = program_options();
    options.read_only = true;
    // This device never ends, so without a limit on the size the reading would not come back.
    options.ini_file = "/dev/zero";
    configure_at_startup(hooks(), options);
    ASSERT_FALSE(recorder().lines.empty());
    // The recorded line ends in a newline, while the text kept in ini_read_failure does not.
    EXPECT_EQ(recorder().lines[0], "Unable to read /dev/zero: larger than 4 MiB\n");
    EXPECT_EQ(ini_read_failure, "Unable to read /dev/zero: larger than 4 MiB");
    for (const std::string& box : box_texts())
        EXPECT_EQ(box.find("/dev/zero"), std::string::npos) << box;
    EXPECT_EQ(engine.output_level_percent, 70);
    EXPECT_EQ(engine.wave_out_driver.rate, 16000);

    // Cleared so that the exact counts below speak of the second load alone.
    recorder().boxes.clear();
    recorder().lines.clear();
    dir_.write("bin/Orvastel.ini", "[Orvastel]\nPatchConfig=/dev/zero\nVolume=33\n");
    // The result is 0 because the patch configuration could not be read, but Volume=33 is still
    // taken from the INI file, as the check below shows.
    EXPECT_EQ(load_settings(hooks(), program_options()), 0);
    EXPECT_EQ(box_texts(), std::vector<std::string>{"Unable to read Patch configuration file"});
    ASSERT_EQ(recorder().lines.size(), 1u) << recorded_text();
    EXPECT_EQ(recorder().lines[0], "Can't read /dev/zero: larger than 4 MiB\n");
    EXPECT_EQ(engine.output_level_percent, 33);
    // The INI file itself was read this time, so the failure text from the first half must be
    // gone.
    EXPECT_EQ(ini_read_failure, "");
}

// A stop during start-up (a signal) makes the reading give up; the front end sees the
// request, so no box explains a failure the user asked for.
TEST_F(Settings, StopDuringStartUpShowsNoBox)
{
    // The configuration is valid, so an empty bank at the end is due to the stop and not to the
    // file.
    const std::string config = dir_.write("bin/test.cfg", "bank 0\n0 piano\n");
    dir_.write("bin/Orvastel.ini", "[Orvastel]\nPatchConfig=" + config + "\n");
    request_stop(SIGTERM);
    StartupOptions options = program_options();
    options.read_only = true;
    configure_at_startup(hooks(), options);
    // The request is global and would otherwise also stop the reading in the tests that follow.
    clear_stop_request();
    EXPECT_TRUE(recorder().boxes.empty()) << recorded_text();
    EXPECT_TRUE(recorder().lines.empty()) << recorded_text();
    // This result marks a reading that was given up because of a stop.
    EXPECT_EQ(patch_config_result, -2);
    EXPECT_EQ((*engine.melodic_banks[0])[0].name, nullptr);
}

TEST_F(Settings, BuffersStayInEffectAndAreSavedAsThree)
{
    write_ini("Buffers=8\n");
    ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
    EXPECT_EQ(save_settings(), 1);
    // The default of 0 given here differs from 3, so a missing key would not pass.
    EXPECT_EQ(read_profile_int(ini_path.c_str(), "Orvastel", "Buffers", 0), 3);
    EXPECT_EQ(engine.wave_out_driver.buffer_count, 8);
    EXPECT_EQ(engine.wav_file_driver.buffer_count, 8);
}

TEST_F(Settings, SaveKeepsHandEditedLines)
{
    const std::string config = dir_.write("bin/test.cfg", "bank 0\n");
    // A lower-case section, spaces around the equals sign, comments, an unknown key and a foreign
    // section: each must come through the saving unchanged.
    const std::string edited = "; my settings\n[orvastel]\nvolume = 55\nPatchConfig=" + config +
                               "\nCustom=keep\n\n# other things\n[Other]\nx=1\n";
    dir_.write("bin/Orvastel.ini", edited);
    configure_at_startup(hooks(), program_options());   // the file exists: nothing is written
    EXPECT_EQ(read_file(beside_program()), edited);

    engine.output_level_percent = 80;
    EXPECT_EQ(save_settings(), 1);
    // The volume is changed in its own line, with the user's spelling and spaces kept. Keys that
    // were missing are added at the end of the section, before the blank line, and the missing
    // driver sections at the end of the file.
    EXPECT_EQ(read_file(beside_program()),
              "; my settings\n[orvastel]\nvolume = 80\nPatchConfig=" + config +
                  "\nCustom=keep\nDebug=0\nOnTop=0\nPatchPath=ORVASTEL.cfg\nFastAttack=0\nSustain=0\n"
                  "Normalize=0\nOutputPath=\nBuffers=3\nEffects=0\nReverbVol=40\nReverbTime=50\n"
                  "\n# other things\n[Other]\nx=1\n[winaudio]\n" +
                  DRIVER_DEFAULTS + "[waveout]\n" + DRIVER_DEFAULTS);
}

TEST_F(Settings, SaveTakesTheEngineCopiesFromTheCurrentDriver)
{
    write_ini("", "[waveout]\nPlayRate=44100\nEnvelopeRate=4410\nPolyphony=100\n");
    ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
    EXPECT_EQ(engine.voice_count, 32);   // loading takes them from the wave-out driver
    // From here the engine's copies must follow the file driver: 44100 / 4410 gives 10 samples for
    // each control step, and the polyphony goes from 32 to 100.
    engine.current_output = &engine.wav_file_driver;
    EXPECT_EQ(save_settings(), 1);
    EXPECT_EQ(engine.control_rate, 4410);
    EXPECT_EQ(engine.samples_per_control, 10);
    EXPECT_EQ(engine.voice_count, 100);
}

TEST_F(Settings, FailedSaveIsReportedOnTheMessageLine)
{
    ini_path = dir_.file("no such directory/Orvastel.ini");
    // The result is 1 even though the directory does not exist; the failure shows in the message
    // line.
    EXPECT_EQ(save_settings(), 1);
    ASSERT_EQ(recorder().lines.size(), 1u);
    // rfind with position 0 tests for a beginning. The text after the colon is the reason, which
    // is left open here.
    EXPECT_EQ(recorder().lines[0].rfind("Unable to write " + ini_path + ": ", 0), 0u) << recorder().lines[0];
    EXPECT_TRUE(recorder().boxes.empty());
}

TEST_F(Settings, LongTextsAreCutToTheirFields)
{
    // 1501 characters with the slash, more than the field holds. The output path below has exactly
    // 1023 and must come through whole.
    const std::string long_dir = "/" + std::string(1500, 'p');
    write_ini("PatchPath=" + long_dir + "\nOutputPath=/" + std::string(1022, 'o') + "\nDefaultInst=" +
              std::string(300, 'i') + "\n");
    ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
    // The fields for paths hold 1023 characters and the one for the instrument name 255; what is
    // beyond is dropped and the load still succeeds.
    EXPECT_EQ(std::string(patch_path), long_dir.substr(0, 1023));
    EXPECT_EQ(std::string(output_path), "/" + std::string(1022, 'o'));
    EXPECT_EQ(std::string(engine.default_instrument_name), std::string(255, 'i'));
    EXPECT_EQ(save_settings(), 1);
    // The limit of 4096 is larger than either text, so the cut seen here is the one in the file
    // and not one made by this reading. Saving replaces the long path with the shortened one.
    EXPECT_EQ(read_profile_string(ini_path.c_str(), "Orvastel", "PatchPath", "", 4096), long_dir.substr(0, 1023));
    // Never written: the name stays as the user put it.
    EXPECT_EQ(read_profile_string(ini_path.c_str(), "Orvastel", "DefaultInst", "", 4096), std::string(300, 'i'));
}

TEST_F(Settings, DefaultInstReplacesTheConfigurationsDefaultLine)
{
    const std::string config = dir_.write("bin/test.cfg", "default piano\nbank 0\n");
    // Without DefaultInst the name must be empty and not "piano": the default line of the
    // configuration does not reach this variable.
    for (const auto& [keys, expected] : {std::pair{"DefaultInst=guitar\n", "guitar"}, std::pair{"", ""}}) {
        SCOPED_TRACE(keys);
        dir_.write("bin/Orvastel.ini", "[Orvastel]\nPatchConfig=" + config + "\n" + keys);
        ASSERT_EQ(load_settings(hooks(), program_options()), 1) << recorded_text();
        EXPECT_STREQ(engine.default_instrument_name, expected);
    }
}

TEST_F(Settings, DefaultInstrumentLoadsOnlyWhenDefaultInstNamesIt)
{
    // One short wave is enough, as the test asks whether the instrument loads and not how it
    // sounds.
    const int16_t values[] = {0, 1000, 2000, 1000, 0, -1000, -2000, -1000};
    PatchFile piano;
    piano.samples = {pcm16_sample(values)};
    dir_.write("bin/piano.pat", patch_bytes(piano));
    const std::string config = dir_.write("bin/test.cfg", "default piano\nbank 0\n");
    // PatchPath points at the directory with piano.pat, so the second start can find the
    // instrument by its name.
    const std::string start = "[Orvastel]\nPatchPath=" + dir_.file("bin") + "\nPatchConfig=" + config + "\n";

    // The configuration's "default" line alone loads nothing.
    engine.default_instrument = nullptr;
    // Set to a known value, so that the -1 expected later must come from the loading.
    engine.default_program = 0;
    dir_.write("bin/Orvastel.ini", start);
    configure_at_startup(hooks(), program_options());
    EXPECT_EQ(engine.default_instrument, nullptr);
    EXPECT_EQ(engine.default_program, 0);

    dir_.write("bin/Orvastel.ini", start + "DefaultInst=piano\n");
    // The same configuration again; the one difference is the DefaultInst line.
    configure_at_startup(hooks(), program_options());
    EXPECT_TRUE(recorder().boxes.empty()) << recorded_text();
    ASSERT_NE(engine.default_instrument, nullptr);
    EXPECT_EQ(engine.default_program, -1);
}

TEST_F(Settings, FaultyPatchConfigurationIsReportedAndStartUpGoesOn)
{
    // The third line has a program number without a name, which makes the configuration faulty.
    const std::string config = dir_.write("bin/bad.cfg", "bank 0\n0 piano\n1\n2 organ\n");
    dir_.write("bin/Orvastel.ini", "[Orvastel]\nPatchConfig=" + config + "\nVolume=33\n");
    configure_at_startup(hooks(), program_options());
    EXPECT_EQ(box_texts(), (std::vector<std::string>{"Unable to read Patch configuration file",
                                                     "Unable to load Orvastel configuration"}));
    EXPECT_EQ(engine.output_level_percent, 33);   // settings after the failure are still read
    // The entry before the faulty line stays in the bank, while the one after it is never reached.
    ASSERT_NE((*engine.melodic_banks[0])[0].name, nullptr);
    EXPECT_EQ((*engine.melodic_banks[0])[2].name, nullptr);
}

// The command line's start-up: WAV driver current, its directories searched after
// PatchPath is added, its settings over the file's, the engine set for what it renders.
const char* extra_directory = nullptr;
// The hook is a plain function and cannot capture anything, so the directory comes through the
// global above.
void add_extra_directory(void*)
{
    // The newest directory stands at the head of the list, so this shows that PatchPath has
    // already been added.
    EXPECT_STREQ(engine.patch_path_list->directory, patch_path);
    add_patch_path(engine, extra_directory);
    // Replaces the file name before the configuration is read: the INI file names missing.cfg,
    // which does not exist.
    store_setting(patch_config, "extra.cfg");
}
void override_rate(void*)
{
    EXPECT_EQ(engine.wav_file_driver.rate, 22050);   // the file's values are in place
    // Changed before the engine's copies are made, which shows later in samples_per_control: 44100
    // / 1000 gives 44, where the file's 22050 would give 22.
    engine.wav_file_driver.rate = 44100;
    engine.output_level_percent = 400;
}

TEST_F(Settings, CommandLineHooksRunBetweenTheSteps)
{
    std::filesystem::create_directories(dir_.file("extra"));
    dir_.write("extra/extra.cfg", "bank 0\n5 harp\n");
    const std::string extra = dir_.file("extra");
    // Points into the local string, so it is valid just for this test.
    extra_directory = extra.c_str();
    const std::string ini_text = "[Orvastel]\nPatchPath=/nowhere\nPatchConfig=missing.cfg\n"
                                 "[waveout]\nPlayRate=22050\nEnvelopeRate=1000\nPolyphony=64\n";
    dir_.write("bin/Orvastel.ini", ini_text);
    // The engine's copies are taken from the current driver at the end of start-up, so this has to
    // be set first.
    engine.current_output = &engine.wav_file_driver;
    StartupOptions options = program_options();
    options.read_only = true;
    options.before_patch_config = add_extra_directory;
    options.after_settings = override_rate;
    configure_at_startup(hooks(), options);

    EXPECT_TRUE(recorder().boxes.empty()) << recorded_text();
    ASSERT_NE((*engine.melodic_banks[0])[5].name, nullptr);
    EXPECT_STREQ((*engine.melodic_banks[0])[5].name, "harp");
    // The hook's directory was added last and is therefore searched before PatchPath.
    EXPECT_STREQ(engine.patch_path_list->directory, extra.c_str());
    EXPECT_STREQ(engine.patch_path_list->next->directory, "/nowhere");
    // The override of 400 is the final value, so the file's settings are not applied again after
    // the hook.
    EXPECT_EQ(engine.output_level_percent, 400);
    EXPECT_EQ(engine.control_rate, 1000);
    EXPECT_EQ(engine.samples_per_control, 44);
    EXPECT_EQ(engine.voice_count, 64);
    // The overridden rate and volume must not find their way into the user's file.
    EXPECT_EQ(read_file(beside_program()), ini_text);
}

struct LocateCase {
    const char* name;
    const char* xdg;     // "T" stands for the test's config directory; null: unset
    bool file_in_xdg;    // T/orvastel/Orvastel.ini exists
    bool file_in_home;   // ~/.config/orvastel/Orvastel.ini exists
    const char* expected;   // "xdg", "home" or "program"
};

class SettingsLocate : public Settings, public testing::WithParamInterface<LocateCase> {};

// Sets up the files and the variable for one row, then asks for the location alone; no settings
// are loaded.
TEST_P(SettingsLocate, UserFileFirstElseBesideTheProgram)
{
    const LocateCase& c = GetParam();
    const std::string config = dir_.file("config");
    const std::string xdg_file = config + "/orvastel/Orvastel.ini";
    const std::string home_file = dir_.file("home/.config/orvastel/Orvastel.ini");
    if (c.file_in_xdg) {
        std::filesystem::create_directories(config + "/orvastel");
        // An empty file is enough, since what counts is that it exists.
        dir_.write("config/orvastel/Orvastel.ini", "");
    }
    if (c.file_in_home) {
        std::filesystem::create_directories(dir_.file("home/.config/orvastel"));
        dir_.write("home/.config/orvastel/Orvastel.ini", "");
    }
    // Null gives a placeholder that is not used, because the next line passes null on to unset the
    // variable. "T" becomes the test's directory, whose path is not known when the table is
    // written.
    const std::string xdg_value = c.xdg == nullptr ? "" : std::string(c.xdg) == "T" ? config : c.xdg;
    xdg_.set(c.xdg == nullptr ? nullptr : xdg_value.c_str());
    locate_ini_file(exe_.c_str());
    const std::string expected = std::string(c.expected) == "xdg"    ? xdg_file
                                 : std::string(c.expected) == "home" ? home_file
                                                                      : beside_program();
    EXPECT_EQ(ini_path, expected);
}

// An absolute XDG_CONFIG_HOME replaces ~/.config altogether: in the second row the file in the
// home directory exists but is not used. When the variable is unset, empty or relative, the home
// directory counts.
const LocateCase locate_cases[] = {
    {"XdgFileExists", "T", true, true, "xdg"},
    {"XdgSetWithoutFile", "T", false, true, "program"},
    {"XdgUnset", nullptr, false, true, "home"},
    {"XdgEmpty", "", false, true, "home"},
    {"XdgRelativeIsIgnored", "config", false, true, "home"},
    {"NoUserFile", nullptr, false, false, "program"},
};
// The row's name becomes part of the test's name, so it may hold just letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsLocate, testing::ValuesIn(locate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// An install's default settings (bin/../share/orvastel) count only when neither the
// user's file nor one beside the program exists.
TEST_F(Settings, InstalledDefaultsComeAfterTheUsersAndTheProgramsFile)
{
    // The path is worked out from the program's directory, bin beside share, whether or not a file
    // is there.
    const std::string installed = default_ini_path(dir_.file("bin"));
    EXPECT_EQ(installed, dir_.file("share/orvastel/Orvastel.ini"));
    locate_ini_file(exe_.c_str());
    EXPECT_EQ(ini_path, beside_program());   // neither: where a first start writes
    EXPECT_FALSE(ini_is_installed_default());

    std::filesystem::create_directories(dir_.file("share/orvastel"));
    dir_.write("share/orvastel/Orvastel.ini", "");
    // Each new file below is followed by a new search, so the order of the three places is tested
    // one step at a time.
    locate_ini_file(exe_.c_str());
    EXPECT_EQ(ini_path, installed);
    EXPECT_TRUE(ini_is_installed_default());

    dir_.write("bin/Orvastel.ini", "");
    locate_ini_file(exe_.c_str());
    EXPECT_EQ(ini_path, beside_program());
    // Taken away so that the next search is between the user's file and the installed one.
    std::filesystem::remove(beside_program());

    std::filesystem::create_directories(dir_.file("config/orvastel"));
    dir_.write("config/orvastel/Orvastel.ini", "");
    locate_ini_file(exe_.c_str());
    EXPECT_EQ(ini_path, user_file());
    EXPECT_FALSE(ini_is_installed_default());
}

// The desktop program never writes the installed defaults, even where it could: it starts
// from them and keeps its settings in the user's file; the renderer only reads them.
TEST_F(Settings, InstalledDefaultsAreCopiedToTheUserNeverWritten)
{
    const std::string config = dir_.write("bin/test.cfg", "bank 0\n0 piano\n");
    std::filesystem::create_directories(dir_.file("share/orvastel"));
    const std::string text = "[Orvastel]\nPatchConfig=" + config + "\nVolume=55\n";
    const std::string installed = dir_.write("share/orvastel/Orvastel.ini", text);

    // The read-only start comes first, while the user has no file yet; after the second start
    // there would be one.
    StartupOptions reader = program_options();
    reader.read_only = true;
    configure_at_startup(hooks(), reader);
    EXPECT_EQ(ini_path, installed);
    EXPECT_EQ(engine.output_level_percent, 55);
    EXPECT_FALSE(std::filesystem::exists(user_file()));

    configure_at_startup(hooks(), program_options());
    // The normal start copies the installed text into the user's file and makes that the one to
    // save to.
    EXPECT_EQ(ini_path, user_file());
    EXPECT_EQ(engine.output_level_percent, 55);
    EXPECT_EQ(read_file(user_file()), text);
    engine.output_level_percent = 20;
    save_settings();
    // The new volume reaches the user's copy, while the installed file keeps its 55.
    EXPECT_EQ(read_profile_string(user_file().c_str(), "Orvastel", "Volume", "", 10), "20");
    EXPECT_EQ(read_file(installed), text);
    EXPECT_TRUE(recorder().boxes.empty()) << recorded_text();
}

TEST_F(Settings, TheRealProgramsDirectoryWhateverTheCurrentOne)
{
    // The link names the running test program, and its directory is what the search without an
    // argument must use.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path here = std::filesystem::current_path();
    // Moved elsewhere just for the call and put back at once, because the current directory
    // belongs to the whole process and this one is deleted after the test.
    std::filesystem::current_path(dir_.path());
    locate_ini_file();
    std::filesystem::current_path(here);
    EXPECT_EQ(ini_path, program.parent_path().string() + "/Orvastel.ini");
}

TEST_F(Settings, UnwritableProgramDirectoryMovesTheSettingsToTheUser)
{
    // A directory that does not exist cannot be written, even by a privileged user.
    const std::string program = dir_.file("missing/orvastel");
    StartupOptions options;
    options.program_path = program.c_str();
    configure_at_startup(hooks(), options);
    EXPECT_EQ(ini_path, user_file());
    // The defaults were written to the user's file, although its directory did not exist before.
    EXPECT_EQ(read_profile_string(user_file().c_str(), "Orvastel", "PatchPath", "", 100), "ORVASTEL.cfg");
}

TEST_F(Settings, UnwritableProgramDirectoryCopiesItsFile)
{
    const std::string original = write_ini("Volume=55\n; kept\n");
    // The child may run as another user: the test's directory must be open to pass through, bin
    // readable but not writable, and home and config writable for everyone.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.file("bin").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir_.file("home").c_str(), 0777), 0);
    std::filesystem::create_directories(dir_.file("config"));
    ASSERT_EQ(::chmod(dir_.file("config").c_str(), 0777), 0);
    // As an ordinary user, since a privileged one may write anywhere.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 2 tells a failed change of user from a wrong result, which is 1. The child
        // leaves with _exit so that it does not run the fixture's clean-up and delete the
        // directory under its parent.
        if (::geteuid() == 0 && ::setuid(65534) != 0)
            ::_exit(2);
        // The child changes its own copy of the globals, so the parent cannot see the result; the
        // exit code carries it back.
        configure_at_startup(hooks(), program_options());
        ::_exit(ini_path == user_file() && engine.output_level_percent == 55 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(dir_.file("bin").c_str(), 0755);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The copy must be the whole file, with its comment line, and not just the settings read from
    // it.
    EXPECT_EQ(read_file(user_file()), read_file(original));

    // A read-only start leaves it where it is.
    std::filesystem::remove(user_file());
    ::chmod(dir_.file("bin").c_str(), 0555);
    // A second child, as the first one's change of user cannot be undone. The user's file was
    // removed so that its absence at the end means something.
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        if (::geteuid() == 0 && ::setuid(65534) != 0)
            ::_exit(2);
        StartupOptions options = program_options();
        // The one difference from the first child: the file beside the program is read in place
        // and no copy is made.
        options.read_only = true;
        configure_at_startup(hooks(), options);
        ::_exit(ini_path == beside_program() && engine.output_level_percent == 55 ? 0 : 1);
    }
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ::chmod(dir_.file("bin").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(user_file()));
}

}  // namespace
