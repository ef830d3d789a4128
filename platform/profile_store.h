// The profile (INI) store: string and integer keys in named sections of a text file.
// Sections and keys compare case-insensitively (ASCII); a missing file, section or
// key gives the caller's default. A write keeps every other line byte for byte and
// replaces the file atomically, so a crash leaves either the old or the new file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A file's lines as read, each with its own line end ("\n", "\r\n", "\r", or none for
// a last line without one), so that writing back changes only what was set. Editors
// may begin a file with a UTF-8 byte-order mark: it is held apart and written back.
struct Profile {
    std::vector<std::string> lines;
    bool byte_order_mark = false;
};

struct ProfileEntry {
    std::string_view section;
    std::string_view key;
    std::string_view value;
};

// A missing file gives an empty profile and 0; -1 with errno set when the file exists
// but cannot be read (the profile is then empty): EFBIG for one larger than
// PROFILE_SIZE_MAX, EINTR when a stop request cut the reading short.
[[nodiscard]] int load_profile(const char* path, Profile& profile);
inline constexpr int64_t PROFILE_SIZE_MAX = int64_t{4} << 20;   // 4 MiB; real ones hold a few hundred bytes

// The value as stored: blanks around it removed, one pair of enclosing double quotes
// removed. The first occurrence of the key in any block of the section counts.
std::optional<std::string> find_profile_value(const Profile& profile, std::string_view section,
                                              std::string_view key);
// The value, or `default_value`, cut to `max_length` characters.
std::string profile_string(const Profile& profile, std::string_view section, std::string_view key,
                           std::string_view default_value, size_t max_length);
// The value's first 63 characters read like atoi (optional sign, leading digits, no
// digits is 0), saturated to the 32-bit range; `default_value` when the key is missing.
int32_t profile_int(const Profile& profile, std::string_view section, std::string_view key,
                    int32_t default_value);

// Replaces the key's value in place, or adds the key after the last key of the
// section's first block, or appends the section at the end of the file. -1 (profile unchanged) when the
// text cannot be stored: a line break or NUL anywhere; a key that is empty, has blanks
// at either end, contains '=' or starts with '[', ';' or '#'; a section with blanks at
// either end or a ']'.
[[nodiscard]] int set_profile_value(Profile& profile, std::string_view section, std::string_view key,
                                    std::string_view value);

// Writes a temporary file beside `path`, syncs it and renames it over `path` (through a
// symbolic link to its target). The file's mode is kept. 0, or -1 with errno set.
[[nodiscard]] int save_profile(const char* path, const Profile& profile);

// The one-call forms: read the file for each call; a write reads, sets and saves.
std::string read_profile_string(const char* path, std::string_view section, std::string_view key,
                                std::string_view default_value, size_t max_length);
int32_t read_profile_int(const char* path, std::string_view section, std::string_view key,
                         int32_t default_value);
[[nodiscard]] int write_profile_string(const char* path, std::string_view section, std::string_view key,
                                       std::string_view value);
// All entries in one read and one replace; nothing is written when one cannot be stored
// or the existing file cannot be read.
[[nodiscard]] int write_profile_strings(const char* path, std::span<const ProfileEntry> entries);

// Tests only: runs when the temporary file is complete and synced, just before the rename.
extern void (*profile_before_rename_hook)(const char* temporary_path);
