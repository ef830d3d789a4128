/*
 * Reads a patch configuration file line by line into the engine's bank tables, and words the
 * reasons when that fails. Each line is split in place and either names the default instrument,
 * chooses a bank or drum set, or fills one slot of the table chosen last. Only names and options
 * are stored; no patch is loaded here. The first bad line ends the reading, and
 * engine.patch_config_failure then holds what patch_config_failure_text needs, so that must be
 * called before another file is read.
 */
#include "instruments/patch_config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "platform/messages.h"
#include "platform/stop_signals.h"
#include "records/engine.h"
#include "records/file_helpers.h"

namespace {

constexpr int32_t MAX_WORDS = 10;
constexpr int32_t LINE_BUFFER = 1024;   // each read takes at most 1023 characters

// The parameter is unsigned because 0xA0 in a signed char would be negative and never match.
bool is_separator(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0xA0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// atoi's reading: optional sign, leading digits; no digits reads as 0. Saturates
// instead of overflowing.
int32_t read_integer(const char* text)
{
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t value = 0;
    while (is_digit(*text)) {
        value = value * 10 + (*text++ - '0');
        // Checked after each digit, so value stays below about ten times INT32_MAX and cannot
        // overflow 64 bits. "-2147483648" also leaves here, with INT32_MIN as its exact value.
        if (value > INT32_MAX)
            return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// The words point into `line`, which is cut up with NULs, so they last only as long as the buffer
// does. Words after the tenth are dropped.
int32_t split_words(char* line, char* words[MAX_WORDS])
{
    int32_t count = 0;
    char* p = line;
    while (count < MAX_WORDS) {
        while (*p != '\0' && is_separator(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        words[count++] = p;
        while (*p != '\0' && !is_separator(static_cast<unsigned char>(*p)))
            ++p;
        if (*p != '\0')
            *p++ = '\0';
    }
    return count;
}

InstrumentBank* bank_for(Engine& engine, std::array<InstrumentBank*, 128>& table, int32_t number)
{
    // A table is made when first named and reused after that, so a file can return to a bank and
    // add to it. Zeroing gives every slot a null name and instrument.
    if (table[number] == nullptr) {
        auto* bank = static_cast<InstrumentBank*>(checked_alloc(engine, static_cast<int32_t>(sizeof(InstrumentBank))));
        std::memset(static_cast<void*>(bank), 0, sizeof(InstrumentBank));
        table[number] = bank;
    }
    return table[number];
}

char* copy_text(Engine& engine, const char* text)
{
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(checked_alloc(engine, static_cast<int32_t>(n + 1)));
    std::memcpy(copy, text, n + 1);
    return copy;
}

int32_t pan_value(const char* value)
{
    if (std::strcmp(value, "center") == 0)
        return 64;
    if (std::strcmp(value, "left") == 0)
        return 0;
    if (std::strcmp(value, "right") == 0)
        return 127;
    // Maps -100..100 onto 0..127: -100 gives 0, 0 gives 10000 / 157 = 63, and 100 gives 20000 /
    // 157 = 127. A result outside the range becomes the centre: 101 gives 128 and so 64.
    const int64_t pan = (100 * static_cast<int64_t>(read_integer(value)) + 10000) / 157;
    return pan < 0 || pan > 127 ? 64 : static_cast<int32_t>(pan);
}

// Returns 0 for a good line, else the error code (41000..41009).
int32_t read_line(Engine& engine, char* line, InstrumentBank*& current)
{
    char* words[MAX_WORDS];
    const int32_t count = split_words(line, words);
    // Only a line's first word can start a comment. A "#" after a program's patch name is taken as
    // an option, and without "=" it gives 41008.
    if (count == 0 || words[0][0] == '#')
        return 0;

    if (std::strcmp(words[0], "default") == 0) {
        if (count != 2)
            return 41000;
        std::snprintf(engine.default_instrument_name, sizeof engine.default_instrument_name, "%s", words[1]);
        return 0;
    }
    if (std::strcmp(words[0], "drumset") == 0 || std::strcmp(words[0], "bank") == 0) {
        const bool drums = words[0][0] == 'd';
        if (count < 2)
            return drums ? 41001 : 41003;
        const int32_t number = read_integer(words[1]);
        if (number < 0 || number > 127)
            return drums ? 41002 : 41004;
        // The choice lasts for the program lines that follow, until the next "bank" or "drumset"
        // line.
        current = bank_for(engine, drums ? engine.drum_sets : engine.melodic_banks, number);
        return 0;
    }
    if (count < 2 || !is_digit(words[0][0]))
        return 41005;
    const int32_t program = read_integer(words[0]);
    // No lower bound is needed: the word starts with a digit, so the number cannot be negative.
    if (program > 127)
        return 41006;
    if (current == nullptr)
        return 41007;

    InstrumentSlot& slot = (*current)[program];
    // A later line for the same program replaces the earlier one whole, its options going back to
    // -1 (not set). The slot is changed before the options are read, so a line that fails on an
    // option still leaves its name and the options before it.
    std::free(slot.name);
    // Copied because the word lies in the line buffer, which the next read overwrites.
    slot.name = copy_text(engine, words[1]);
    slot.note = slot.amp = slot.pan = -1;
    for (int32_t w = 2; w < count; ++w) {
        char* equals = std::strchr(words[w], '=');
        if (equals == nullptr)
            return 41008;
        *equals = '\0';
        const char* key = words[w];
        const char* value = equals + 1;
        // Other keys are passed over without an error, as long as they have their "=".
        if (std::strcmp(key, "amp") == 0) {
            const int32_t amp = read_integer(value);
            // Anything that does not start with a digit counts as the maximum: "amp=50" gives 50,
            // while "amp=900" and "amp=-5" both give 800.
            slot.amp = !is_digit(value[0]) || amp > 800 ? 800 : amp;
        } else if (std::strcmp(key, "note") == 0) {
            const int32_t note = read_integer(value);
            // A sign is refused too, so "note=-1" is an error and not a way to say "none".
            if (!is_digit(value[0]) || note > 127)
                return 41009;
            slot.note = note;
        } else if (std::strcmp(key, "pan") == 0) {
            slot.pan = pan_value(value);
        }
    }
    return 0;
}

// Reads what fgets would (up to 1023 characters, through the first line feed) and
// counts the bytes taken, NULs included. False at the end of the file or on an error.
bool read_piece(FILE* file, char (&line)[LINE_BUFFER], int64_t& bytes_read)
{
    int32_t n = 0;
    // A longer line comes back in pieces, each parsed and counted as a line of its own: 1500
    // characters give 1023 and then the rest.
    while (n < LINE_BUFFER - 1) {
        const int c = getc_unlocked(file);
        if (c == EOF)
            break;
        line[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    bytes_read += n;
    return n > 0;
}

bool larger_than_allowed(FILE* file)
{
    struct stat status;
    // Only a regular file has a size to judge beforehand; for a pipe or a device,
    // read_patch_config counts the bytes as they come.
    return ::fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > PATCH_CONFIG_SIZE_MAX;
}

}  // namespace


const char* patch_config_error_text(int32_t error)
{
    switch (error) {
    case 41000: return "\"default\" takes one patch name";
    case 41001: return "\"drumset\" needs a number";
    case 41002: return "a drum set number outside 0..127";
    case 41003: return "\"bank\" needs a number";
    case 41004: return "a bank number outside 0..127";
    case 41005: return "neither a keyword nor a program number with a patch name";
    case 41006: return "a program number above 127";
    case 41007: return "a program before any \"bank\" or \"drumset\" line";
    case 41008: return "an option without \"=\"";
    case 41009: return "a note outside 0..127";
    }
    return "a line that cannot be read";
}

const char* patch_config_read_error_text(int system_error)
{
    static_assert(PATCH_CONFIG_SIZE_MAX == int64_t{4} << 20, "the text names the bound");
    return system_error == EFBIG ? "larger than 4 MiB" : std::strerror(system_error);
}

std::string patch_config_failure_text(const Engine& engine, int result, const std::string& file_name)
{
    const PatchConfigFailure& f = engine.patch_config_failure;
    std::string text = "patch configuration ";
    if (result == -1) {
        text += file_name + ": not found (looked for as given";
        if (file_name.empty() || file_name[0] != '/') {
            for (const PatchPath* p = engine.patch_path_list; p != nullptr; p = p->next)
                text += std::string(", in ") + p->directory;
        }
        text += ")";
    } else if (f.line > 0) {
        // Lines count from 1 and f.line is set only when one could not be parsed, which tells a
        // syntax error from a failed read.
        text += std::string(f.path) + ": line " + std::to_string(f.line) + ": " + patch_config_error_text(f.error) +
                " (erc " + std::to_string(f.error) + ")";
    } else {
        text += std::string(f.path) + ": " + patch_config_read_error_text(f.system_error);
    }
    return text;
}

int read_patch_config(Engine& engine, const char* file_name)
{
    // Cleared first, so that nothing from an earlier file is reported for this one.
    engine.patch_config_failure = PatchConfigFailure{};
    FILE* file = open_with_path_list(engine, file_name);
    if (file == nullptr) {
        engine.patch_config_failure.system_error = errno;
        return -1;
    }
    std::snprintf(engine.patch_config_failure.path, sizeof engine.patch_config_failure.path, "%s", engine.found_path);

    // Each file starts with no table chosen, even when an earlier file had chosen one.
    InstrumentBank* current = nullptr;
    char line[LINE_BUFFER];
    int32_t line_number = 0;
    int64_t bytes_read = 0;
    int result = 0;
    bool too_large = larger_than_allowed(file);
    while (!too_large && !stop_requested() && read_piece(file, line, bytes_read)) {
        // Tested before the piece is parsed, so no line that ends past the bound takes effect.
        if (bytes_read > PATCH_CONFIG_SIZE_MAX) {
            too_large = true;
            break;
        }
        ++line_number;
        if (const int32_t error = read_line(engine, line, current)) {
            route_message(stderr, "%s: line %d: erc %d ", file_name, line_number, error);
            engine.patch_config_failure.line = line_number;
            engine.patch_config_failure.error = error;
            result = -2;
            break;
        }
    }
    // A stop (which may also have cut a waiting read short) fails the reading quietly.
    if (stop_requested()) {
        result = -2;
    } else if (too_large) {
        // No system call gave this error; EFBIG is what makes patch_config_read_error_text name
        // the size bound.
        engine.patch_config_failure.system_error = EFBIG;
        route_message(stderr, "Can't read %s: %s\n", file_name, patch_config_read_error_text(EFBIG));
        result = -2;
    } else if (result == 0 && std::ferror(file)) {
        // Reached only with result still 0, so a syntax error already reported is not followed by
        // a second message.
        engine.patch_config_failure.system_error = errno;
        route_message(stderr, "Can't read %s: %s\n", file_name, std::strerror(errno));
        result = -2;
    }
    std::fclose(file);
    return result;
}
