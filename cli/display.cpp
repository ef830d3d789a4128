/*
 * Shows the progress of a batch render on standard error: a block of live lines with a total under
 * them, redrawn in place, while messages scroll by above. Starts, progress and finishes change a
 * shared list and counters and mark them dirty; display_tick then redraws, at most about ten times
 * a second unless the terminal was resized. Messages go through display_line, which takes the
 * block away first and draws it again afterwards. display_start has to come first, as it sets the
 * settings and the start time the speeds are worked out from. When quiet or not on a terminal, no
 * block is drawn.
 */
#include "cli/display.h"
#include "app/status_display.h"
#include "cli/session.h"
#include "cli/terminal.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A file being rendered. current and total are in samples and become seconds when divided by rate,
// which must therefore not be zero. total stays 0 until the first progress report, so it is tested
// before being divided by.
struct LiveFile {
    int32_t index;
    std::string name;
    int32_t rate;
    int32_t current = 0;
    int32_t total = 0;
    double start;
};

DisplaySettings settings{};
// Kept in the order the files were started, which decides who keeps a line when there are too many
// to show.
std::vector<LiveFile> live;
// Rows the live block takes up above the cursor. It must match what was really written: too high
// and erasing eats earlier messages, too low and old rows stay behind.
int32_t drawn_lines = 0;
bool dirty = false;
double last_draw = 0;
// finished goes up for each report whatever its status, files that were never started included;
// the other counters pick out particular statuses.
int32_t finished = 0, rendered = 0, stopped = 0, skipped = 0, failed = 0, not_started = 0, listed = 0;
bool output_closed = false;   // the reader of standard output went away: the run ends without a word
double audio_seconds = 0;
double run_start = 0;

// The terminal's size, asked again after each SIGWINCH.
volatile std::sig_atomic_t width_changed = 1;
int32_t columns = 80;
int32_t rows = 24;

// A signal handler may safely do little more than set such a flag, so the size itself is asked for
// later, in ordinary code.
void on_resize(int) { width_changed = 1; }

void ask_terminal_size()
{
    if (width_changed) {
        // Cleared before the size is read: a resize that arrives in between sets the flag again
        // and the size is asked once more. Clearing it afterwards would lose that resize.
        width_changed = 0;
        columns = static_cast<int32_t>(std::min<size_t>(terminal_columns(STDERR_FILENO), 4096));
        rows = static_cast<int32_t>(std::min<size_t>(terminal_rows(STDERR_FILENO), 4096));
    }
}

int32_t terminal_width()
{
    ask_terminal_size();
    return columns;
}

// The live lines never fill the screen: the cursor cannot go back above its top, so
// lines scrolled past it would stay behind as stale copies.
size_t live_line_limit()
{
    ask_terminal_size();
    // With 24 rows the limit is 23, because each live line ends in a newline and the cursor needs
    // the last row for itself.
    return static_cast<size_t>(std::max(rows - 1, 1));
}

std::string clock_text(double seconds)
{
    // Cuts off the fraction and never goes over to hours: 125.9 gives 2:05 and 3700 gives 61:40.
    const int64_t whole = static_cast<int64_t>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
    return text;
}

constexpr size_t BAR_WIDTH = 20;

std::string bar(double fraction)
{
    // Rounded down, so the bar is full only at 1.0: 0.99 * 20 = 19.8 fills 19 places. The clamp
    // keeps BAR_WIDTH - filled from wrapping below zero.
    const size_t filled = static_cast<size_t>(std::clamp(fraction, 0.0, 1.0) * BAR_WIDTH);
    return "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '-') + "]";
}


// Measures with text_width because printf's own padding counts bytes. Text that is already too
// wide comes back uncut, so callers shorten it first.
std::string padded(const std::string& text, size_t width)
{
    const size_t used = text_width(text);
    return used >= width ? text : text + std::string(width - used, ' ');
}

// Everything of a live line but its name: percent, song time, speed.
std::string live_figures(const LiveFile& file, double now)
{
    const double fraction = file.total > 0 ? static_cast<double>(file.current) / file.total : 0.0;
    const double song = static_cast<double>(file.current) / file.rate;
    const double elapsed = now - file.start;
    char text[96];
    // The speed is song time over elapsed time: 3969000 samples at 44100 are 90 s, and reached in
    // 3 s they show as 30.0x.
    std::snprintf(text, sizeof text, " %3d%% %s/%s %6.1fx", static_cast<int>(fraction * 100), clock_text(song).c_str(),
                  clock_text(static_cast<double>(file.total) / file.rate).c_str(), elapsed > 0 ? song / elapsed : 0.0);
    return text;
}

double live_fraction(const LiveFile& file)
{
    return file.total > 0 ? static_cast<double>(file.current) / file.total : 0.0;
}

void erase_live()
{
    // Moves up to the start of the first live row and clears from there down. The test matters
    // because terminals take a count of 0 as 1, which would wipe the message above the block.
    if (drawn_lines > 0)
        std::fprintf(stderr, "\033[%dF\033[J", drawn_lines);
    drawn_lines = 0;
}

// One row per line, each short of the last column (where a terminal would wrap),
// so that going back up by the number of lines finds the first again.
// More files than rows: the first started keep their lines, the rest are one line.
void draw_live()
{
    const double now = monotonic_seconds();
    const size_t usable = static_cast<size_t>(std::max(terminal_width() - 1, 1));
    const size_t limit = live_line_limit();
    const bool summarised = live.size() + 1 > limit;
    // The total always takes a line. With a limit of 23, 22 files fit; 23 files show 21, one line
    // for the other two, and the total. With a limit of 1 only the total is left.
    const size_t shown_files = !summarised ? live.size() : limit >= 2 ? limit - 2 : 0;
    std::vector<std::string> figures;
    size_t figures_width = 0, longest_name = 5;   // "total"
    for (size_t i = 0; i < shown_files; ++i) {
        figures.push_back(live_figures(live[i], now));
        figures_width = std::max(figures_width, figures.back().size());
        longest_name = std::max(longest_name, text_width(live[i].name));
    }
    // A bar only where it leaves the names room enough to tell them apart.
    const bool with_bar = usable >= figures_width + BAR_WIDTH + 3 + 16;
    // The 3 is the space and two brackets around the bar. At 80 columns with figures 23 wide,
    // usable is 79, over the 62 needed, and names get 33; at 60 columns the bar goes and names get
    // 36.
    const size_t bar_width = with_bar ? BAR_WIDTH + 3 : 0;
    const size_t name_room = usable > figures_width + bar_width ? usable - figures_width - bar_width : 1;
    const size_t name_width = std::min(longest_name, std::max<size_t>(name_room, 1));

    std::string text;
    int32_t lines = 0;
    // Cuts each line to the usable width as a last guard, since a wrapped line would take two rows
    // but be counted as one.
    auto add_line = [&](const std::string& line) {
        text += first_characters(line, usable) + "\n";
        ++lines;
    };
    for (size_t i = 0; i < shown_files; ++i) {
        const std::string shown = padded(shortened_from_left(live[i].name, name_width, "..."), name_width);
        add_line(shown + (with_bar ? " " + bar(live_fraction(live[i])) : "") + figures[i]);
    }
    if (summarised && limit >= 2) {
        const size_t rest = live.size() - shown_files;
        add_line("... and " + std::to_string(rest) + " more file" + (rest == 1 ? "" : "s") + " being rendered");
    }

    // Counts whole files only, so a half-rendered file does not move this bar.
    const double done = settings.file_count > 0 ? static_cast<double>(finished) / settings.file_count : 1.0;
    const double elapsed = now - run_start;
    char counts[160], speed[32];
    std::snprintf(counts, sizeof counts, " %d/%d file%s, %d failed", finished, settings.file_count,
                  settings.file_count == 1 ? "" : "s", failed);
    std::snprintf(speed, sizeof speed, ", %.1f s of audio, %.1fx", audio_seconds,
                  elapsed > 0 ? audio_seconds / elapsed : 0.0);
    // The fullest form that fits, the counts last to go.
    const std::string forms[] = {
        padded("total", with_bar ? name_width : 5) + (with_bar ? " " + bar(done) : "") + counts + speed,
        std::string("total") + counts + speed,
        std::string("total") + counts,
    };
    // Falls back to the shortest form when none fits, and add_line then cuts it.
    std::string total = forms[2];
    for (const std::string& form : forms) {
        if (text_width(form) <= usable) {
            total = form;
            break;
        }
    }
    add_line(total);
    // The old block goes only once the new text is complete, which keeps the gap short. erase_live
    // also zeroes drawn_lines, so the new count has to be stored after it.
    erase_live();
    std::fputs("\033[?7l", stderr);   // no wrapping while drawing, should a width still be off
    std::fputs(text.c_str(), stderr);
    std::fputs("\033[?7h", stderr);
    drawn_lines = lines;
    dirty = false;
    last_draw = now;
}

bool showing_live() { return settings.terminal && !settings.quiet; }

// A fallback reads as a slot that was not loaded and that table 0 stood in for.
std::string fallback_text(const orvastel::MissingInstrument& slot)
{
    return missing_instrument_text(orvastel::MissingInstrument{.drum = slot.drum, .named = false, .fallback_loaded = slot.fallback_loaded,
                                    .table = slot.table, .slot = slot.slot});
}

}  // namespace

void display_start(const DisplaySettings& new_settings)
{
    settings = new_settings;
    // A terminal that takes no escape sequences gets the lines a file or pipe gets.
    settings.terminal = settings.terminal && terminal_takes_escapes();
    // Set before the first draw, which already works out the elapsed time from it.
    run_start = monotonic_seconds();
    if (showing_live()) {
        struct sigaction action {};
        action.sa_handler = on_resize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;   // only the pool's wait, which looks at the flag, may see it
        ::sigaction(SIGWINCH, &action, nullptr);
        draw_live();
    }
}

void display_line(const char* text)
{
    // The block is erased before the message, so a message long enough to wrap does no harm: its
    // rows are never part of drawn_lines.
    if (showing_live())
        erase_live();
    std::fprintf(stderr, "%s\n", text);
    if (showing_live())
        draw_live();
}

void display_file_started(int32_t index, const char* name, int32_t rate)
{
    // The name is copied into the entry, so the caller's pointer need not outlive the call.
    // Nothing is drawn yet; several starts in a row cost one redraw.
    live.push_back({.index = index, .name = name, .rate = rate, .start = monotonic_seconds()});
    dirty = true;
}

void display_progress(int32_t index, int32_t current_samples, int32_t total_samples)
{
    // An index that is no longer in the list is passed over, so a late report for a finished file
    // has no effect.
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
    // Removed before any message is printed, because display_line redraws the block and would
    // still show the file as being rendered.
    std::erase_if(live, [&](const LiveFile& file) { return file.index == result.index; });
    ++finished;
    if (file_status_failed(result.status))
        ++failed;
    rendered += result.status == FILE_RENDERED ? 1 : 0;
    stopped += result.status == FILE_STOPPED ? 1 : 0;
    skipped += result.status == FILE_SKIPPED ? 1 : 0;
    listed += result.status == FILE_LISTED ? 1 : 0;
    not_started += result.status == FILE_NOT_STARTED ? 1 : 0;
    output_closed = output_closed || result.status == FILE_OUTPUT_CLOSED;
    if (result.rate > 0)
        audio_seconds += static_cast<double>(result.frames) / result.rate;
    dirty = true;
    // Comes after the counting, so a quiet run still keeps correct totals.
    if (settings.quiet || result.status == FILE_NOT_STARTED || result.status == FILE_OUTPUT_CLOSED)
        return;

    if (!report.missing.empty()) {
        std::string text = job.input + ": warning: instruments missing:";
        for (size_t i = 0; i < report.missing.size(); ++i)
            text += (i == 0 ? " " : ", ") + missing_instrument_text(report.missing[i]);
        display_line(text.c_str());
    }
    if (!report.fallbacks.empty()) {
        std::string text = job.input + ": warning: banks and drum sets missing:";
        for (size_t i = 0; i < report.fallbacks.size(); ++i)
            text += (i == 0 ? " " : ", ") + fallback_text(report.fallbacks[i]);
        display_line(text.c_str());
    }
    if (result.clipped > 0) {
        // Only a whole render, measured to the end, tells which volume avoids clipping.
        std::string text = job.input + ": warning: " + std::to_string(result.clipped) +
                           (result.clipped == 1 ? " sample clipped" : " samples clipped");
        // A negative quiet_volume means there is none to suggest. One that was tried is stated as
        // a fact, one that was not only as a starting point.
        if (result.status == FILE_RENDERED && result.quiet_volume >= 0 && result.quiet_volume_tried)
            text += "; --volume " + std::to_string(result.quiet_volume) + " would avoid it";
        else if (result.status == FILE_RENDERED && result.quiet_volume >= 0)
            text += "; try --volume " + std::to_string(result.quiet_volume) + " or lower";
        display_line(text.c_str());
    }
    if (result.status == FILE_LISTED) {
        // What --list was asked for goes to standard output; the warnings above stay messages.
        const double seconds = result.rate > 0 ? static_cast<double>(result.song_samples) / result.rate : 0.0;
        std::printf("%s -> %s (%.1f s)\n", job.input.c_str(), job.output == "-" ? "standard output" : job.output.c_str(), seconds);
        // Flushed at once so that, with both streams going to one place, each listing keeps its
        // position among the warnings.
        std::fflush(stdout);
        return;
    }
    if (!settings.terminal) {
        // Holds only the status and the figures. The paths are joined on as strings, so a long one
        // is not cut off.
        char text[256];
        if (result.status == FILE_RENDERED || result.status == FILE_STOPPED) {
            const double seconds = static_cast<double>(result.frames) / result.rate;
            std::snprintf(text, sizeof text, ": %s %.1f s of audio in %.2f s (%.1fx) into ",
                          file_status_text(result.status), seconds, result.wall_seconds,
                          result.wall_seconds > 0 ? seconds / result.wall_seconds : 0.0);
            const std::string written = written_file(job, result.status);
            display_line((job.input + text + (written == "-" ? "standard output" : written)).c_str());
        } else if (!file_status_refused_input(result.status) && result.status != FILE_OUTPUT_FAILED &&
                   result.status != FILE_OUTPUT_CLOSED && result.status != FILE_BEING_WRITTEN) {
            // (the session has said why already)
            display_line((job.input + ": " + file_status_text(result.status)).c_str());
        }
    }
}

void display_tick()
{
    // A resize redraws without waiting, and drawing clears its flag. A change that comes too soon
    // stays dirty until a later tick, so this has to be called regularly.
    if (showing_live() && (width_changed || (dirty && monotonic_seconds() - last_draw >= 0.1)))
        draw_live();
}

void display_finish(double wall_seconds, bool was_stopped)
{
    if (showing_live())
        erase_live();
    // Tested after the erasing, so that no live lines are left on the screen even when there is no
    // summary.
    if (settings.quiet || output_closed)
        return;
    std::string counts = (listed > 0 ? std::to_string(listed) + " listed, " : std::to_string(rendered) + " rendered, ") +
                         std::to_string(skipped) + " skipped, " +
                         std::to_string(failed) + " failed";
    if (was_stopped)
        counts += ", " + std::to_string(stopped) + " stopped, " + std::to_string(not_started) + " not started";
    if (listed > 0) {   // nothing was rendered
        std::fprintf(stderr, "orvastel-render: %d file%s (%s)\n", finished, finished == 1 ? "" : "s", counts.c_str());
        return;
    }
    std::fprintf(stderr, "orvastel-render: %d file%s (%s), %.1f s of audio in %.1f s, %.1fx real time\n",
                 finished, finished == 1 ? "" : "s", counts.c_str(), audio_seconds, wall_seconds,
                 wall_seconds > 0 ? audio_seconds / wall_seconds : 0.0);
}
