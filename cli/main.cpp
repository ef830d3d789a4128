// orvastel-render: renders MIDI files into WAV files from the command line.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/control_interface.h"
#include "engine/engine_state.h"
#include "engine/render.h"
#include "instruments/file_helpers.h"
#include "instruments/patch_config.h"
#include "output/output_driver.h"
#include "output/wav_driver.h"
#include "platform/messages.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

std::string current_file;   // prefixes every engine message

int cli_open(int, int) { return 0; }
int cli_close() { return 0; }

// A Ctrl-C stops the song once, so the WAV file is still closed with a valid header.
int cli_read_command(int32_t*)
{
    if (interrupted == 1) {
        interrupted = 2;
        return CC_STOP;
    }
    return CC_NONE;
}

void cli_nothing() {}
void cli_nothing_int(int) {}
int cli_show_file_name(const char*) { return 0; }
void cli_show_time(int32_t) {}

int cli_message(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage_line(format, args);
    va_end(args);
    return 0;
}

void cli_line(const char* line)
{
    const std::string text = line;
    const bool ends_with_break = !text.empty() && text.back() == '\n';
    std::fprintf(stderr, "%s%s%s", current_file.empty() ? "" : (current_file + ": ").c_str(),
                 text.c_str(), ends_with_break ? "" : "\n");
}

void cli_box(MessageBoxOwner, const char*, const char* text) { cli_line(text); }

const ControlInterface cli_operations = {
    .open = cli_open, .reserved_word = 0, .close = cli_close, .read_command = cli_read_command,
    .reserved_op_a = cli_nothing, .show_file_name = cli_show_file_name,
    .show_total_time = cli_show_time, .show_current_time = cli_show_time,
    .reserved_op_b = cli_nothing_int, .message = cli_message, .opened = 0,
};

ControlInterface cli_interface;

struct Options {
    std::string output_dir;
    std::string config = "ORVASTEL.cfg";
    std::vector<std::string> patch_paths;
    std::vector<std::string> files;
};

void start_up(const Options& options)
{
    control_interface_init(&cli_interface, cli_operations);
    control_interface = &cli_interface;
    control_interface->open(1, 2);
    set_message_line_hook(cli_line);
    set_message_box_hook(cli_box);

    // Renders go to files, so the file driver is current before anything is loaded
    // for its format.
    set_current_output(&wav_file_driver);
    add_patch_path("ORVASTEL.cfg");
    for (const std::string& directory : options.patch_paths)
        add_patch_path(directory.c_str());
    if (read_patch_config(options.config.c_str()) != 0)
        error_box("Unable to read Patch configuration file");
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    CLI::App app{"Render MIDI files into WAV files with GF1 patches."};
    app.add_option("-o,--output-dir", options.output_dir, "Directory for the WAV files (default: current)");
    app.add_option("-c,--config", options.config, "Patch configuration file");
    app.add_option("-P,--patch-path", options.patch_paths, "Patch directory, searched before earlier ones");
    app.add_option("FILE", options.files, "MIDI files")->required();
    CLI11_PARSE(app, argc, argv);

    std::signal(SIGINT, on_interrupt);
    start_up(options);

    int failures = 0;
    for (const std::string& file : options.files) {
        current_file = file;
        // Look the song up before a WAV file is created for it, so a wrong name
        // leaves nothing behind.
        if (FILE* song = open_with_path_list(file.c_str())) {
            std::fclose(song);
        } else {
            cli_line("file not found");
            ++failures;
            continue;
        }
        set_wav_file_name(file.c_str(), options.output_dir.c_str());
        if (current_output->open() != 0) {
            ++failures;
            continue;
        }
        const int result = render_file(file.c_str());
        current_output->close();
        if (result == CC_ERROR) {
            std::remove(current_output->file_name);   // nothing was rendered into it
            cli_line("not rendered");
            ++failures;
        } else if (result == CC_STOP) {
            cli_line("stopped");
            ++failures;
            break;
        }
    }
    return failures == 0 ? 0 : 1;
}
