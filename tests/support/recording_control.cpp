/*
 * Implements a control interface whose operations write into one shared recorder and answer the
 * engine's command polls from a script. Installing it clears the recorder, fills the interface
 * from the constant table, points the engine at it and hooks the message box, message line and
 * status services. A test then scripts commands, runs the engine and reads the lists.
 */
#include "tests/support/recording_control.h"

#include <cstdarg>
#include <cstdio>

#include "platform/messages.h"
#include "records/engine.h"
#include "tests/support/test_engine.h"

namespace {

ControlRecorder the_recorder;
ControlInterface the_interface;

int rec_open(int, int)
{
    ++the_recorder.open_count;
    the_interface.opened = 1;
    return 0;
}

int rec_close()
{
    ++the_recorder.close_count;
    return 1;
}

int rec_read_command(int32_t* argument)
{
    ++the_recorder.read_count;
    // A command source takes over entirely; queued commands stay where they are while it is set.
    if (the_recorder.command_source)
        return the_recorder.command_source(argument);
    if (the_recorder.commands.empty())
        return CC_NONE;
    const ScriptedCommand c = the_recorder.commands.front();
    the_recorder.commands.pop_front();
    // Only these four codes write the argument; with any other the caller's variable keeps its
    // value.
    if (c.code == CC_FORWARD || c.code == CC_REWIND || c.code == CC_VOLUME || c.code == CC_SEEK)
        *argument = c.argument;
    return c.code;
}

void rec_nothing() {}
void rec_nothing_int(int) {}

int rec_show_file_name(const char* path)
{
    the_recorder.file_names.emplace_back(path);
    return 0;
}

void rec_total_time(int32_t samples) { the_recorder.total_times.push_back(samples); }
void rec_current_time(int32_t samples) { the_recorder.current_times.push_back(samples); }

int rec_message(const char* format, ...)
{
    char line[MESSAGE_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Goes into both lists, so lines keeps these messages in order with the text that comes
    // through the line hook.
    the_recorder.messages.emplace_back(line);
    the_recorder.lines.emplace_back(line);
    return 0;
}

void rec_box(MessageBoxOwner owner, const char* caption, const char* text)
{
    the_recorder.boxes.push_back({owner, caption, text});
}

void rec_line(const char* line) { the_recorder.lines.emplace_back(line); }
void rec_status(const char* text) { the_recorder.status_texts.emplace_back(text); }

const ControlInterface recording_operations = {
    .open = rec_open, .reserved_word = 0, .close = rec_close, .read_command = rec_read_command,
    .reserved_op_a = rec_nothing, .show_file_name = rec_show_file_name,
    .show_total_time = rec_total_time, .show_current_time = rec_current_time,
    .reserved_op_b = rec_nothing_int, .message = rec_message, .opened = 0,
};

}  // namespace

ControlRecorder& recorder() { return the_recorder; }

void install_recording_control()
{
    // Replacing the whole record also drops queued commands and the command source, so they must
    // be set after this call.
    the_recorder = ControlRecorder{};
    control_interface_init(&the_interface, recording_operations);
    engine.control_interface = &the_interface;
    set_message_box_hook(rec_box);
    set_message_line_hook(rec_line);
    set_status_text_hook(rec_status);
}

std::string recorded_text()
{
    std::string text;
    for (const std::string& line : the_recorder.lines)
        text += line + "\n";
    for (const MessageBoxRecord& box : the_recorder.boxes)
        text += "[" + box.caption + "] " + box.text + "\n";
    return text;
}
