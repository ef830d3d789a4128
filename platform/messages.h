// The user-facing message services the core calls: modal boxes, the message
// line (diagnostics) and the status text. A front end installs the hooks; until
// then everything goes to standard error.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

enum MessageBoxOwner : int32_t {
    BOX_OWNER_MAIN = 0,   // owned by the main window, caption "Orvastel"
    BOX_OWNER_NONE = 1,   // no owner, the platform's default caption
};

using MessageBoxHook = void (*)(MessageBoxOwner owner, const char* caption, const char* text);
using MessageLineHook = void (*)(const char* line);
using StatusTextHook = void (*)(const char* text);

inline constexpr int32_t MESSAGE_LINE_MAX = 1021;   // longer lines are cut here

// Each setter returns the hook it replaces; null restores the standard-error default.
MessageBoxHook set_message_box_hook(MessageBoxHook hook);
MessageLineHook set_message_line_hook(MessageLineHook hook);
StatusTextHook set_status_text_hook(StatusTextHook hook);

void show_message_box(MessageBoxOwner owner, const char* caption, const char* text);

// The modal error box of the program: caption "Orvastel", owned by the main window.
void error_box(const char* text);
// The MIDI reader's plain box: no owner, caption "Error".
void plain_error_box(const char* text);

// Formats one line (cut at MESSAGE_LINE_MAX characters) and hands it to the message line.
int vmessage_line(const char* format, va_list args);
int message_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For standard output and standard error the line goes to the message line, like
// the control interface's message; any other stream gets the text written to it.
int route_message(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

void show_status_text(const char* text);
