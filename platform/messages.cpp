/*
 * Sends boxes, message lines and status texts through three replaceable hooks; until one is set,
 * boxes and lines go to standard error and status texts are dropped. Printf-style messages are
 * formatted in vmessage_line before they reach the line hook, except those that route_message
 * writes directly to another stream.
 */
#include "platform/messages.h"

#include <cstring>

namespace {

void stderr_box(MessageBoxOwner, const char* caption, const char* text)
{
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

void stderr_line(const char* line)
{
    // The line may carry its own line break (the patch configuration reader's do).
    const size_t n = std::strlen(line);
    // "done" gains a line break, "done\n" passes unchanged, and an empty line prints a bare break.
    const bool ends_with_break = n > 0 && line[n - 1] == '\n';
    std::fprintf(stderr, ends_with_break ? "%s" : "%s\n", line);
}

void ignore_status(const char*) {}

MessageBoxHook box_hook = stderr_box;
MessageLineHook line_hook = stderr_line;
StatusTextHook status_hook = ignore_status;

template <typename Hook>
Hook replace(Hook& slot, Hook hook, Hook fallback)
{
    Hook old = slot;
    // A slot is never null, so callers use it without a check.
    slot = hook != nullptr ? hook : fallback;
    return old;
}

}  // namespace

MessageBoxHook set_message_box_hook(MessageBoxHook hook) { return replace(box_hook, hook, stderr_box); }
MessageLineHook set_message_line_hook(MessageLineHook hook) { return replace(line_hook, hook, stderr_line); }
StatusTextHook set_status_text_hook(StatusTextHook hook) { return replace(status_hook, hook, ignore_status); }

void show_message_box(MessageBoxOwner owner, const char* caption, const char* text)
{
    box_hook(owner, caption, text);
}

void error_box(const char* text) { show_message_box(BOX_OWNER_MAIN, "Orvastel", text); }

void plain_error_box(const char* text) { show_message_box(BOX_OWNER_NONE, "Error", text); }

int vmessage_line(const char* format, va_list args)
{
    // One byte more for the terminator. The hook gets this stack buffer, so it must copy text it
    // wants to keep.
    char line[MESSAGE_LINE_MAX + 1];
    std::vsnprintf(line, sizeof line, format, args);
    line_hook(line);
    return 0;
}

int message_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage_line(format, args);
    va_end(args);
    return 0;
}

int route_message(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (stream == stdout || stream == stderr)
        vmessage_line(format, args);
    else
        std::vfprintf(stream, format, args);
    va_end(args);
    return 0;
}

void show_status_text(const char* text) { status_hook(text); }
