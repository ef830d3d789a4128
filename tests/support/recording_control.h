// A ControlInterface for tests: records what the engine reports and serves a
// scripted sequence of commands.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "records/control_interface.h"
#include "tests/support/test_engine.h"

struct ScriptedCommand {
    int32_t code;
    int32_t argument;
};

struct MessageBoxRecord {
    int32_t owner;
    std::string caption;
    std::string text;
};

struct ControlRecorder {
    std::vector<std::string> messages;       // the control interface's message lines
    std::vector<std::string> lines;          // everything that reached the message line service
    std::vector<MessageBoxRecord> boxes;
    std::vector<std::string> status_texts;
    std::vector<std::string> file_names;
    std::vector<int32_t> total_times;
    std::vector<int32_t> current_times;
    int32_t read_count = 0;                  // read_command calls so far
    int32_t open_count = 0;
    int32_t close_count = 0;
    // Served in order by read_command; CC_NONE once empty.
    std::deque<ScriptedCommand> commands;
    // When set, read_command asks this instead of the queue.
    std::function<int32_t(int32_t* argument)> command_source;
};

ControlRecorder& recorder();

// Clears the recorder and installs it as the control interface and the message,
// message-line and status hooks.
void install_recording_control();

// The recorded message lines joined by newlines, for failure output.
std::string recorded_text();
