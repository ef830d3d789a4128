#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int key_fd = -1;          // the terminal in key mode, -1 when none
termios saved_settings{};
termios key_settings{};   // what enter_key_mode set, to tell whether anyone changed them
bool have_saved = false;
bool status_drawn = false;
size_t status_width = 0;   // columns of the status line drawn, for blanking it without escapes

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;   // a terminal that went away takes no status line
        done += static_cast<size_t>(n);
    }
}

}  // namespace

size_t terminal_columns(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

size_t terminal_rows(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    return 24;
}

bool terminal_takes_escapes()
{
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool terminal_in_foreground(int fd) { return ::isatty(fd) == 1 && ::tcgetpgrp(fd) == ::getpgrp(); }

bool in_key_mode() { return key_fd >= 0; }

void forget_key_mode() { key_fd = -1; }

PlayerKey decode_key(KeyDecoder& decoder, unsigned char byte)
{
    if (byte == 0x1b) {   // a new sequence, even inside one that never finished
        decoder.state = 1;
        return KEY_NONE;
    }
    if (decoder.state == 1) {
        decoder.state = 0;
        if (byte == '[' || byte == 'O') {
            decoder.state = 2;
            return KEY_NONE;
        }
        // Escape, then a plain key (or Alt with it): the key counts.
    }
    if (decoder.state == 2 && byte < 0x20) {
        decoder.state = 0;   // a control key (Ctrl-C) is never swallowed by a broken sequence
    } else if (decoder.state == 2) {
        // Parameters and intermediates (ESC [ 1 ; 5 C) come before the final byte.
        if (byte <= 0x3f)
            return KEY_NONE;
        decoder.state = 0;
        if (byte == 'C')
            return KEY_FORWARD;
        if (byte == 'D')
            return KEY_REWIND;
        return KEY_NONE;
    }
    switch (byte) {
    case ' ': return KEY_PAUSE;
    case 'n': case 'N': return KEY_NEXT;
    case 'p': case 'P': return KEY_PREVIOUS;
    case '+': case '=': return KEY_LOUDER;
    case '-': return KEY_SOFTER;
    case 'q': case 'Q': return KEY_QUIT;
    case 0x03: return KEY_INTERRUPT;
    case 0x1a: return KEY_SUSPEND;
    default: return KEY_NONE;
    }
}

bool enter_key_mode(int fd)
{
    if (key_fd >= 0)
        return true;
    if (!terminal_in_foreground(fd))
        return false;
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    // Still ours after a stop (a shell that put the job's settings back, or a SIGCONT
    // without a stop): the first settings found are the ones to put back.
    if (!have_saved || !same_settings(settings, key_settings))
        saved_settings = settings;
    have_saved = true;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        return false;
    // Read back: the terminal may keep fields it does not support as they were.
    if (::tcgetattr(fd, &key_settings) != 0)
        key_settings = settings;
    key_fd = fd;
    static const bool registered = std::atexit(restore_terminal) == 0;   // exit() from deep inside
    (void)registered;
    return true;
}

void restore_terminal()
{
    if (key_fd < 0)
        return;
    if (!terminal_in_foreground(key_fd)) {
        key_fd = -1;
        return;
    }
    // Keys typed for the player and not yet read are dropped, not left for the shell.
    while (::tcsetattr(key_fd, TCSAFLUSH, &saved_settings) != 0 && errno == EINTR) {
    }
    key_fd = -1;
}

void draw_status_line(int fd, const std::string& text)
{
    if (text.empty()) {
        clear_status_line(fd);
        return;
    }
    const size_t width = terminal_columns(fd);
    // One column spare: writing the last one moves some terminals to the next line.
    // Counted in characters, never cutting one of a file name's UTF-8 characters.
    const std::string shown = first_characters(text, width > 1 ? width - 1 : 0);
    const size_t shown_width = text_width(shown);
    if (terminal_takes_escapes()) {
        write_all(fd, "\r" + shown + "\033[K");
    } else {
        // Blanks over what is left of a longer line, then back to the end of this one.
        const size_t blanks = status_drawn && status_width > shown_width ? status_width - shown_width : 0;
        write_all(fd, "\r" + shown + (blanks > 0 ? std::string(blanks, ' ') + "\r" + shown : ""));
    }
    status_drawn = true;
    status_width = shown_width;
}

void clear_status_line(int fd)
{
    if (!status_drawn)
        return;
    write_all(fd, terminal_takes_escapes() ? std::string("\r\033[K") : "\r" + std::string(status_width, ' ') + "\r");
    status_drawn = false;
    status_width = 0;
}

size_t text_width(const std::string& text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

size_t character_offset(const std::string& text, size_t n)
{
    size_t at = 0;
    for (; at < text.size(); ++at) {
        if ((text[at] & 0xC0) != 0x80 && n-- == 0)
            break;
    }
    return at;
}

std::string first_characters(const std::string& text, size_t n) { return text.substr(0, character_offset(text, n)); }

std::string last_characters(const std::string& text, size_t n)
{
    const size_t width = text_width(text);
    return n >= width ? text : text.substr(character_offset(text, width - n));
}

std::string shortened_from_left(const std::string& name, size_t room, const std::string& ellipsis)
{
    if (text_width(name) <= room)
        return name;
    const size_t mark = text_width(ellipsis);
    if (room <= mark)
        return last_characters(name, room);
    for (size_t slash = name.find('/', 1); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        const std::string shown = ellipsis + name.substr(slash);
        if (text_width(shown) <= room)
            return shown;
    }
    return ellipsis + last_characters(name, room - mark);
}
