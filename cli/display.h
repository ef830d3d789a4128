// What the renderer shows on standard error: engine messages, the live progress lines
// on a terminal (one per file being rendered and a total), one line per finished file
// otherwise, the warnings after each file and the summary at the end.
#pragma once
#include <cstdint>

#include "cli/file_result.h"

struct DisplaySettings {
    bool terminal;       // standard error is a terminal: live lines
    bool quiet;          // no progress, warnings or summary
    int32_t file_count;  // files this run renders
};

void display_start(const DisplaySettings& settings);
// A message line, shown above the live lines.
void display_line(const char* text);
void display_file_started(int32_t index, const char* name, int32_t rate);
void display_progress(int32_t index, int32_t current_samples, int32_t total_samples);
// Removes the file's live line, then shows its warnings and (off a terminal) its line.
void display_file_finished(const Job& job, const FileReport& report);
// Redraws the live lines when they are due (a few times a second).
void display_tick();
// Clears the live lines and shows the summary; after a stop it also counts the files
// stopped and those never started.
void display_finish(double wall_seconds, bool was_stopped);
