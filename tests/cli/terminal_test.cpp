// The player's keys from the bytes a terminal sends in key mode; names shortened to
// fit; the status line with and without escape sequences.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/terminal.h"

namespace {

std::vector<PlayerKey> decode_all(const std::string& bytes)
{
    KeyDecoder decoder;
    std::vector<PlayerKey> keys;
    for (const char c : bytes)
        if (const PlayerKey key = decode_key(decoder, static_cast<unsigned char>(c)); key != KEY_NONE)
            keys.push_back(key);
    return keys;
}

struct KeyCase {
    const char* name;
    std::string bytes;
    std::vector<PlayerKey> keys;
};

TEST(PlayerKeys, BytesGiveTheirKeysInOrder)
{
    const KeyCase cases[] = {
        {"plain keys", " np+=-q", {KEY_PAUSE, KEY_NEXT, KEY_PREVIOUS, KEY_LOUDER, KEY_LOUDER, KEY_SOFTER, KEY_QUIT}},
        {"Ctrl-C as a byte", "\x03", {KEY_INTERRUPT}},
        {"Ctrl-Z as a byte", "\x1a", {KEY_SUSPEND}},
        {"Ctrl-Z inside a broken sequence", "\x1bO\x1a", {KEY_SUSPEND}},
        {"arrows, normal mode", "\x1b[C\x1b[D", {KEY_FORWARD, KEY_REWIND}},
        {"arrows, application mode", "\x1bOC\x1bOD", {KEY_FORWARD, KEY_REWIND}},
        {"arrow with a modifier", "\x1b[1;5C", {KEY_FORWARD}},
        {"other sequences mean nothing", "\x1b[A\x1b[2~\x1bOP", {}},
        {"a key after a sequence", "\x1b[Bn", {KEY_NEXT}},
        {"a sequence restarted inside one", "\x1b[\x1b[C", {KEY_FORWARD}},
        {"escape then a key", "\x1bq", {KEY_QUIT}},
        {"Ctrl-C inside a broken sequence", "\x1b[\x03", {KEY_INTERRUPT}},
        {"letters that are not keys", "xyzC D", {KEY_PAUSE}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_all(c.bytes), c.keys);
    }
}

struct ShortenCase {
    std::string name;
    size_t room;
    std::string ellipsis, shown;
};

// Whole folders go first, then the start of the file's name: its end always shows.
TEST(ShortenedName, KeepsTheEndOfThePath)
{
    const ShortenCase cases[] = {
        {"folder/sub/song.mid", 19, "...", "folder/sub/song.mid"},
        {"folder/sub/song.mid", 16, "...", ".../sub/song.mid"},
        {"folder/sub/song.mid", 15, "...", ".../song.mid"},
        {"folder/a-long-song-name-07.mid", 14, "...", "...name-07.mid"},
        {"/abs/path/of/the-song.mid", 16, "\u2026", "\u2026/the-song.mid"},
        {"/abs/path/of/the-song.mid", 6, "\u2026", "\u2026g.mid"},
        {"song-07.mid", 3, "...", "mid"},
        {"d/\u00e9t\u00e9.mid", 8, "...", "...\u00e9.mid"},   // counted in characters, never cut inside one
    };
    for (const ShortenCase& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.room));
        EXPECT_EQ(shortened_from_left(c.name, c.room, c.ellipsis), c.shown);
    }
}

std::string status_bytes(const char* term)
{
    setenv("TERM", term, 1);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    draw_status_line(fds[1], "0:12 of 1:03 paused");
    draw_status_line(fds[1], "0:13 of 1:03");
    clear_status_line(fds[1]);
    ::close(fds[1]);
    std::string bytes;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    return bytes;
}

// A dumb terminal gets no escape sequence: a shorter line blanks what is left of the
// longer one, and clearing blanks the whole.
TEST(StatusLine, ADumbTerminalGetsBlanksInsteadOfEscapes)
{
    const char* saved = std::getenv("TERM");
    const std::string saved_term = saved != nullptr ? saved : "";
    EXPECT_EQ(status_bytes("dumb"), "\r0:12 of 1:03 paused\r0:13 of 1:03       \r0:13 of 1:03\r            \r");
    EXPECT_EQ(status_bytes("xterm"), "\r0:12 of 1:03 paused\033[K\r0:13 of 1:03\033[K\r\033[K");
    if (saved != nullptr)
        setenv("TERM", saved_term.c_str(), 1);
    else
        unsetenv("TERM");
}

}  // namespace
