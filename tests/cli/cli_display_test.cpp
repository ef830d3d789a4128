// The live display on terminals of different widths: every line fits, long names are
// cut in the middle, and the redraws leave nothing behind.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/midi_writer.h"

namespace {

// What a terminal of `columns` shows after the renderer's output: the few controls
// the display uses (line feed, carriage return, cursor up to a line's start, erase to
// the end of the screen, automatic wrapping off and on), wrapping as a terminal does.
class Screen {
public:
    // `height` rows are on screen; those scrolled off its top stay in the scrollback,
    // out of the cursor's reach.
    explicit Screen(size_t columns, size_t height = 1000) : columns_(columns), height_(height) {}

    void feed(const std::string& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t end = i + 2;
                while (end < bytes.size() && !std::isalpha(static_cast<unsigned char>(bytes[end])))
                    ++end;
                control(bytes.substr(i + 2, end - i - 2), end < bytes.size() ? bytes[end] : '\0');
                i = end;
            } else if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                unwrapped_lines_ += autowrap_ ? 0 : 1;
                next_row();
                column_ = 0;   // the terminal's own \r\n for \n
            } else {
                put(c);
            }
        }
    }

    // Everything on the screen, row after row, trailing blanks removed.
    std::string text() const
    {
        std::string all;
        for (const std::string& row : rows_)
            all += row;
        all.erase(all.find_last_not_of(' ') + 1);
        return all;
    }
    // The widest line drawn with wrapping off (the live lines), and how many were.
    size_t widest_unwrapped() const { return widest_unwrapped_; }
    int unwrapped_lines() const { return unwrapped_lines_; }

private:
    void control(const std::string& arguments, char command)
    {
        if (command == 'F') {
            const size_t up = arguments.empty() ? 1 : std::stoul(arguments);
            row_ = up > row_ - top_ ? top_ : row_ - up;
            column_ = 0;
        } else if (command == 'J') {
            if (row_ < rows_.size()) {
                rows_[row_].resize(std::min(rows_[row_].size(), column_));
                rows_.resize(row_ + 1);
            }
        } else if (command == 'l' && arguments == "?7") {
            autowrap_ = false;
        } else if (command == 'h' && arguments == "?7") {
            autowrap_ = true;
        }
    }

    void put(char c)
    {
        if ((c & 0xC0) == 0x80)
            return;   // a UTF-8 continuation byte takes no column of its own
        if (column_ >= columns_) {
            if (!autowrap_) {
                column_ = columns_ - 1;
            } else {
                next_row();
                column_ = 0;
            }
        }
        if (rows_.size() <= row_)
            rows_.resize(row_ + 1);
        if (rows_[row_].size() <= column_)
            rows_[row_].resize(column_ + 1, ' ');
        rows_[row_][column_++] = c;
        if (!autowrap_)
            widest_unwrapped_ = std::max(widest_unwrapped_, column_);
    }

    void next_row()
    {
        ++row_;
        if (row_ >= top_ + height_)
            ++top_;
    }

    size_t columns_, height_;
    size_t top_ = 0;   // the screen's first row; those above it are the scrollback
    size_t row_ = 0, column_ = 0, widest_unwrapped_ = 0;
    int unwrapped_lines_ = 0;
    bool autowrap_ = true;
    std::vector<std::string> rows_;
};

class RenderDisplay : public RenderCli, public testing::WithParamInterface<int> {};

TEST_P(RenderDisplay, EveryLineFitsTheTerminalAndTheRedrawsLeaveNothing)
{
    const int columns = GetParam();
    // Endless songs, stopped once the live lines have been redrawn several times (the
    // song's length shows once per file on each redraw).
    const std::string long_name = "a-folder-of-songs/the-rather-long-name-of-a-song-from-a-big-collection.mid";
    std::filesystem::create_directory(path("a-folder-of-songs"));
    dir_.write(long_name, endless_song(0));
    dir_.write("short.mid", endless_song(3));
    const RenderRun live = run_on_terminal({"-j", "2", long_name, "short.mid"}, columns, [](const std::string& out) {
        size_t count = 0;
        for (size_t at = out.find("/601:40"); at != std::string::npos; at = out.find("/601:40", at + 1))
            ++count;
        return count >= 6;
    });
    EXPECT_EQ(live.status, 130) << live.output;

    Screen screen(static_cast<size_t>(columns));
    screen.feed(live.output);
    EXPECT_GT(screen.unwrapped_lines(), 2);
    // Short of the last column, where a terminal would wrap.
    EXPECT_LT(screen.widest_unwrapped(), static_cast<size_t>(columns)) << live.output;
    // Only the summary is left once the live lines are gone (wrapped, when it is long).
    const size_t summary =
        live.output.rfind("orvastel-render: 2 files (0 rendered, 0 skipped, 0 failed, 2 stopped, 0 not started)");
    ASSERT_NE(summary, std::string::npos) << live.output;
    EXPECT_EQ(screen.text(), live.output.substr(summary, live.output.find('\r', summary) - summary));

    // The live lines were drawn: a total, and the long name whole or cut from the left.
    EXPECT_NE(live.output.find("total "), std::string::npos) << live.output;
    if (columns >= 120) {
        EXPECT_NE(live.output.find(long_name + " ["), std::string::npos) << live.output;
    } else {
        // "..." in place of the folder and the start of the name; its end stays.
        EXPECT_TRUE(std::regex_search(live.output, std::regex("\\.\\.\\.[a-z-]*on\\.mid "))) << live.output;
        EXPECT_EQ(live.output.find("a-fol"), std::string::npos) << live.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, RenderDisplay, testing::Values(40, 200));

// Each drawing of the live lines (between wrapping off and on again) and its lines.
std::vector<std::vector<std::string>> drawings(const std::string& output)
{
    std::vector<std::vector<std::string>> all;
    for (size_t at = output.find("\033[?7l"); at != std::string::npos; at = output.find("\033[?7l", at + 1)) {
        const size_t end = output.find("\033[?7h", at);
        if (end == std::string::npos)
            break;
        std::vector<std::string> lines;
        const std::string text = output.substr(at + 5, end - at - 5);
        for (size_t from = 0, to; (to = text.find('\n', from)) != std::string::npos; from = to + 1)
            lines.push_back(std::regex_replace(text.substr(from, to - from), std::regex("\r"), ""));
        all.push_back(lines);
    }
    return all;
}

// More files than rows: 24 jobs on a terminal of 10 rows and 40 columns. At most 9 live
// lines (7 files, one line for the rest, the total), so that nothing scrolls off the
// screen and stays behind; each name keeps its end, which tells the files apart.
TEST_F(RenderCli, TheLiveLinesFitTheTerminalsRowsAndKeepTheNamesEnds)
{
    std::filesystem::create_directory(path("a-collection-of-songs"));
    std::vector<std::string> args = {"-j", "24"};
    for (int i = 0; i < 24; ++i) {
        char name[80];
        std::snprintf(name, sizeof name, "a-collection-of-songs/a-long-name-of-song-%02d.mid", i);
        dir_.write(name, endless_song(i % 12));
        args.push_back(name);
    }
    const RenderRun live = run_on_terminal(args, 40, [](const std::string& out) {
        size_t count = 0;
        for (size_t at = out.find("17 more files"); at != std::string::npos; at = out.find("17 more files", at + 1))
            ++count;
        return count >= 6;
    }, 10);
    EXPECT_EQ(live.status, 130) << live.output;

    const auto drawn = drawings(live.output);
    ASSERT_GE(drawn.size(), 6u) << live.output;
    bool summarised = false;
    for (const auto& lines : drawn) {
        EXPECT_LE(lines.size(), 9u) << live.output;
        std::set<std::string> stems;   // every file shown is told apart by the end of its name
        size_t files = 0;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), 40u) << line;
            std::smatch found;
            if (line.rfind("total", 0) == 0 || line.rfind("... and ", 0) == 0)
                continue;
            ++files;
            if (std::regex_search(line, found, std::regex("^\\.\\.\\.[a-z-]*(song-\\d\\d\\.mid) ")))
                stems.insert(found[1]);
        }
        EXPECT_EQ(stems.size(), files) << live.output;
        if (lines.size() == 9 && lines[7].rfind("... and ", 0) == 0) {
            summarised = true;
            EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(\.\.\. and \d+ more files being rendered)"))) << lines[7];
            EXPECT_EQ(files, 7u);
        }
    }
    EXPECT_TRUE(summarised) << live.output;

    // Nothing is left behind, in the scrollback or on the screen, but the summary.
    Screen screen(40, 10);
    screen.feed(live.output);
    const size_t summary = live.output.rfind("orvastel-render: 24 files (");
    ASSERT_NE(summary, std::string::npos) << live.output;
    EXPECT_EQ(screen.text(), live.output.substr(summary, live.output.find('\r', summary) - summary));
}

// TERM=dumb takes no escape sequences: the lines a pipe gets, one per file.
TEST_F(RenderCli, ADumbTerminalGetsNoEscapeSequences)
{
    write_song("song.mid");
    const RenderRun result = run_on_terminal({"song.mid"}, 80, nullptr, 24, {"TERM=dumb"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.find('\033'), std::string::npos) << result.output;
    EXPECT_TRUE(has(result.output, "song.mid: rendered ")) << result.output;
}

}  // namespace
