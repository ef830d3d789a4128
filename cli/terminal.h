// The player's terminal: keys read one at a time with no echo and no signal keys,
// the settings put back on every way out, and the one status line it redraws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

enum PlayerKey : int32_t {
    KEY_NONE = 0,        // nothing yet (inside an escape sequence, or a byte without a use)
    KEY_PAUSE = 1,       // space
    KEY_NEXT = 2,        // n
    KEY_PREVIOUS = 3,    // p
    KEY_FORWARD = 4,     // right arrow
    KEY_REWIND = 5,      // left arrow
    KEY_LOUDER = 6,      // + (or =, the same key unshifted)
    KEY_SOFTER = 7,      // -
    KEY_QUIT = 8,        // q
    KEY_INTERRUPT = 9,   // Ctrl-C, which arrives as a byte while the signal keys are off
    KEY_SUSPEND = 10,    // Ctrl-Z, likewise
};

// Turns bytes into keys; an escape sequence may arrive split over several reads.
struct KeyDecoder {
    int32_t state = 0;   // 0: plain; 1: after ESC; 2: inside ESC [ or ESC O
};
PlayerKey decode_key(KeyDecoder& decoder, unsigned char byte);

// Takes `fd` (a terminal) out of line mode: keys one at a time, no echo, Ctrl-C and
// Ctrl-Z as bytes, output processing left as it was. False when it is not a terminal
// or not this process's foreground terminal (a background job must not touch it).
// Called again after forget_key_mode, it takes the settings it finds as the ones to
// put back, unless they are still its own (nobody changed them meanwhile).
[[nodiscard]] bool enter_key_mode(int fd);
// Puts back the settings enter_key_mode found; safe to call again, and from exit paths.
// A process in the background leaves the terminal alone (the change would stop it).
void restore_terminal();
// Key mode is over without a change to the terminal: after the process was stopped
// and continued, or put in the background, the shell owns the settings meanwhile.
void forget_key_mode();
[[nodiscard]] bool in_key_mode();
// True when this process's group is the foreground job of terminal `fd`.
[[nodiscard]] bool terminal_in_foreground(int fd);
// The width of terminal `fd` now, in columns (80 when it does not say).
[[nodiscard]] size_t terminal_columns(int fd);
// Its height in rows (24 when it does not say).
[[nodiscard]] size_t terminal_rows(int fd);
// False for TERM=dumb, which takes no escape sequences: no cursor moves, no erasing.
[[nodiscard]] bool terminal_takes_escapes();

// The status line on `fd`: each call replaces the line drawn before, cut to the
// terminal's width so that it never wraps. An empty text only clears it. On a terminal
// that takes no escape sequences the old line is overwritten with blanks instead.
void draw_status_line(int fd, const std::string& text);
// Clears the status line if one is drawn, so that a message line can take its place.
void clear_status_line(int fd);

// Columns a text takes: one per UTF-8 character (wide characters aside).
size_t text_width(const std::string& text);
// The byte where character `n` begins (the end when there are fewer).
size_t character_offset(const std::string& text, size_t n);
std::string first_characters(const std::string& text, size_t n);
std::string last_characters(const std::string& text, size_t n);
// A path cut from the left to `room` columns behind `ellipsis`: whole folders go first,
// so that the end of the path shows as far as it fits, then characters of the file's
// own name, whose end (the part that tells files apart) stays.
std::string shortened_from_left(const std::string& name, size_t room, const std::string& ellipsis);
