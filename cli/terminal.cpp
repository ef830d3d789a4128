#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

int key_fd = -1;          // the terminal in key mode, -1 when none
termios saved_settings{};
bool status_drawn = false;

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

size_t terminal_width(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

}  // namespace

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
    default: return KEY_NONE;
    }
}

bool enter_key_mode(int fd)
{
    if (key_fd >= 0)
        return true;
    if (::isatty(fd) != 1 || ::tcgetpgrp(fd) != ::getpgrp())
        return false;
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    saved_settings = settings;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        return false;
    key_fd = fd;
    static const bool registered = std::atexit(restore_terminal) == 0;   // exit() from deep inside
    (void)registered;
    return true;
}

void restore_terminal()
{
    if (key_fd < 0)
        return;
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
    const size_t width = terminal_width(fd);
    // One column spare: writing the last one moves some terminals to the next line.
    size_t cut = text.size() >= width ? (width > 1 ? width - 1 : 0) : text.size();
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;   // not inside a UTF-8 character of a file name
    const std::string shown = text.substr(0, cut);
    write_all(fd, "\r" + shown + "\033[K");
    status_drawn = true;
}

void clear_status_line(int fd)
{
    if (!status_drawn)
        return;
    write_all(fd, "\r\033[K");
    status_drawn = false;
}
