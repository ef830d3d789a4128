#include "cli/display.h"
#include "cli/session.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct LiveFile {
    int32_t index;
    std::string name;
    int32_t rate;
    int32_t current = 0;
    int32_t total = 0;
    double start;
};

DisplaySettings settings{};
std::vector<LiveFile> live;
int32_t drawn_lines = 0;
bool dirty = false;
double last_draw = 0;
int32_t finished = 0, rendered = 0, stopped = 0, skipped = 0, failed = 0, not_started = 0;
bool output_closed = false;   // the reader of standard output went away: the run ends without a word
double audio_seconds = 0;
double run_start = 0;

int32_t terminal_width()
{
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20)
        return size.ws_col;
    return 80;
}

std::string clock_text(double seconds)
{
    const int64_t whole = static_cast<int64_t>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
    return text;
}

std::string bar(double fraction)
{
    constexpr int32_t WIDTH = 20;
    const int32_t filled = static_cast<int32_t>(std::clamp(fraction, 0.0, 1.0) * WIDTH);
    return "[" + std::string(filled, '#') + std::string(WIDTH - filled, '-') + "]";
}

// The tail of a long name, which tells files apart better than its start.
std::string fitted(const std::string& name, size_t width)
{
    if (name.size() <= width)
        return name + std::string(width - name.size(), ' ');
    return "..." + name.substr(name.size() - (width - 3));
}

std::string live_line(const LiveFile& file, double now, size_t name_width)
{
    const double fraction = file.total > 0 ? static_cast<double>(file.current) / file.total : 0.0;
    const double song = static_cast<double>(file.current) / file.rate;
    const double elapsed = now - file.start;
    char text[160];
    std::snprintf(text, sizeof text, " %s %3d%% %s/%s %6.1fx", bar(fraction).c_str(),
                  static_cast<int>(fraction * 100), clock_text(song).c_str(),
                  clock_text(static_cast<double>(file.total) / file.rate).c_str(),
                  elapsed > 0 ? song / elapsed : 0.0);
    return fitted(file.name, name_width) + text;
}

void erase_live()
{
    if (drawn_lines > 0)
        std::fprintf(stderr, "\033[%dF\033[J", drawn_lines);
    drawn_lines = 0;
}

void draw_live()
{
    const double now = monotonic_seconds();
    const int32_t width = terminal_width();
    const size_t name_width = static_cast<size_t>(std::max(width - 48, 8));
    std::string text;
    int32_t lines = 0;
    for (const LiveFile& file : live) {
        text += live_line(file, now, name_width).substr(0, static_cast<size_t>(width - 1)) + "\n";
        ++lines;
    }
    char total[160];
    const double done = settings.file_count > 0 ? static_cast<double>(finished) / settings.file_count : 1.0;
    const double elapsed = now - run_start;
    std::snprintf(total, sizeof total, " %s %d/%d files, %d failed, %.1f s of audio, %.1fx", bar(done).c_str(),
                  finished, settings.file_count, failed, audio_seconds, elapsed > 0 ? audio_seconds / elapsed : 0.0);
    text += fitted("total", name_width) + total + std::string("\n");
    ++lines;
    erase_live();
    std::fputs(text.c_str(), stderr);
    drawn_lines = lines;
    dirty = false;
    last_draw = now;
}

bool showing_live() { return settings.terminal && !settings.quiet; }

std::string missing_text(const FailedSlot& slot)
{
    std::string text = slot.drum ? "drum set " + std::to_string(slot.table) + " key " + std::to_string(slot.slot)
                                 : "bank " + std::to_string(slot.table) + " program " + std::to_string(slot.slot);
    if (slot.named)
        text += " (patch did not load)";
    if (slot.fallback_loaded)
        text += slot.drum ? " -> drum set 0" : " -> bank 0";
    else
        text += " -> silence";
    return text;
}

}  // namespace

void display_start(const DisplaySettings& new_settings)
{
    settings = new_settings;
    run_start = monotonic_seconds();
    if (showing_live())
        draw_live();
}

void display_line(const char* text)
{
    if (showing_live())
        erase_live();
    std::fprintf(stderr, "%s\n", text);
    if (showing_live())
        draw_live();
}

void display_file_started(int32_t index, const char* name, int32_t rate)
{
    live.push_back({.index = index, .name = name, .rate = rate, .start = monotonic_seconds()});
    dirty = true;
}

void display_progress(int32_t index, int32_t current_samples, int32_t total_samples)
{
    for (LiveFile& file : live) {
        if (file.index == index) {
            file.current = current_samples;
            file.total = total_samples;
            dirty = true;
        }
    }
}

void display_file_finished(const Job& job, const FileReport& report)
{
    const FileResult& result = report.result;
    std::erase_if(live, [&](const LiveFile& file) { return file.index == result.index; });
    ++finished;
    if (file_status_failed(result.status))
        ++failed;
    rendered += result.status == FILE_RENDERED ? 1 : 0;
    stopped += result.status == FILE_STOPPED ? 1 : 0;
    skipped += result.status == FILE_SKIPPED ? 1 : 0;
    not_started += result.status == FILE_NOT_STARTED ? 1 : 0;
    output_closed = output_closed || result.status == FILE_OUTPUT_CLOSED;
    if (result.rate > 0)
        audio_seconds += static_cast<double>(result.frames) / result.rate;
    dirty = true;
    if (settings.quiet || result.status == FILE_NOT_STARTED || result.status == FILE_OUTPUT_CLOSED)
        return;

    if (!report.missing.empty()) {
        std::string text = job.input + ": warning: instruments missing:";
        for (size_t i = 0; i < report.missing.size(); ++i)
            text += (i == 0 ? " " : ", ") + missing_text(report.missing[i]);
        display_line(text.c_str());
    }
    if (result.clipped > 0) {
        // Only a whole render, measured to the end, tells which volume avoids clipping.
        std::string text = job.input + ": warning: " + std::to_string(result.clipped) + " samples clipped";
        if (result.status == FILE_RENDERED && result.quiet_volume >= 0)
            text += "; --volume " + std::to_string(result.quiet_volume) + " would avoid it";
        display_line(text.c_str());
    }
    if (!settings.terminal) {
        char text[256];
        if (result.status == FILE_RENDERED || result.status == FILE_STOPPED) {
            const double seconds = static_cast<double>(result.frames) / result.rate;
            std::snprintf(text, sizeof text, ": %s %.1f s of audio in %.2f s (%.1fx) into ",
                          file_status_text(result.status), seconds, result.wall_seconds,
                          result.wall_seconds > 0 ? seconds / result.wall_seconds : 0.0);
            display_line((job.input + text + written_file(job, result.status)).c_str());
        } else if (!file_status_refused_input(result.status) && result.status != FILE_OUTPUT_FAILED &&
                   result.status != FILE_OUTPUT_CLOSED) {
            // (the session has said why already)
            display_line((job.input + ": " + file_status_text(result.status)).c_str());
        }
    }
}

void display_tick()
{
    if (showing_live() && dirty && monotonic_seconds() - last_draw >= 0.1)
        draw_live();
}

void display_finish(double wall_seconds, bool was_stopped)
{
    if (showing_live())
        erase_live();
    if (settings.quiet || output_closed)
        return;
    std::string counts = std::to_string(rendered) + " rendered, " + std::to_string(skipped) + " skipped, " +
                         std::to_string(failed) + " failed";
    if (was_stopped)
        counts += ", " + std::to_string(stopped) + " stopped, " + std::to_string(not_started) + " not started";
    std::fprintf(stderr, "orvastel-render: %d files (%s), %.1f s of audio in %.1f s, %.1fx real time\n",
                 finished, counts.c_str(), audio_seconds, wall_seconds,
                 wall_seconds > 0 ? audio_seconds / wall_seconds : 0.0);
}
