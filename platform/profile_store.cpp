/*
 * Keeps an INI file as a list of raw lines and parses them afresh for each lookup or change, so
 * that text nobody set survives a write. load_profile splits the file into lines,
 * find_profile_value and set_profile_value walk them through parse_line while tracking the current
 * section, and save_profile joins them again and swaps the result in by renaming a temporary file.
 * The one-call forms chain these steps. What parse_line returns points into the line it was given,
 * so it must be used before that line changes.
 */
#include "platform/profile_store.h"

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

void (*profile_before_rename_hook)(const char* temporary_path) = nullptr;

namespace {

constexpr size_t INTEGER_TEXT_MAX = 63;   // integers are read as text of this length first

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, whatever the locale; the bytes of UTF-8 letters outside ASCII must
// match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The pair is tested first: otherwise "\r\n" would count as "\n" and leave its '\r' in the text.
// The views returned point to literals, so they stay valid when the line is changed or moved.
std::string_view line_end(const std::string& line)
{
    const std::string_view text = line;
    if (text.ends_with("\r\n"))
        return "\r\n";
    if (text.ends_with('\n'))
        return "\n";
    if (text.ends_with('\r'))
        return "\r";
    return "";
}

std::string_view without_newline(const std::string& line)
{
    std::string_view text = line;
    text.remove_suffix(line_end(line).size());
    return text;
}

enum LineKind : int32_t { LINE_OTHER = 0, LINE_SECTION = 1, LINE_KEY = 2 };

// The views borrow from the parsed line; value_start is an offset into it, which set_profile_value
// uses to keep everything before the value.
struct ParsedLine {
    LineKind kind = LINE_OTHER;
    std::string_view name;    // the section or key, trimmed
    size_t value_start = 0;   // key lines: where the value's text begins
    std::string_view value;   // key lines: trimmed, quotes still on
};

// For `Rate = "8"` the '=' is at 5, so value_start is 7 and the value is `"8"` with its quotes. A
// ';' or '#' starts a comment only as the first non-blank character; after a value it belongs to
// the value.
ParsedLine parse_line(const std::string& line)
{
    const std::string_view text = without_newline(line);
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    ParsedLine parsed;
    if (i == text.size() || text[i] == ';' || text[i] == '#')
        return parsed;
    if (text[i] == '[') {
        // A damaged header without its ']' still names the section up to the line end.
        const size_t close = text.find(']', i + 1);
        const size_t end = close == std::string_view::npos ? text.size() : close;
        parsed.kind = LINE_SECTION;
        parsed.name = trim(text.substr(i + 1, end - i - 1));
        return parsed;
    }
    const size_t equals = text.find('=', i);
    if (equals == std::string_view::npos)
        return parsed;
    const std::string_view key = trim(text.substr(i, equals - i));
    // A line such as "=5" names no key: it stays LINE_OTHER, is skipped by lookups and is written
    // back as it was.
    if (key.empty())
        return parsed;
    size_t start = equals + 1;
    while (start < text.size() && is_blank(text[start]))
        ++start;
    parsed.kind = LINE_KEY;
    parsed.name = key;
    parsed.value_start = start;
    // With nothing after the '=', start equals text.size(), where substr still gives an empty
    // view.
    parsed.value = trim(text.substr(start));
    return parsed;
}

// The length test keeps a single quote character from counting as both the opening and the closing
// one.
bool is_quoted(std::string_view value)
{
    return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

std::string decode_value(std::string_view value)
{
    if (is_quoted(value))
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// Blanks at either end or enclosing quotes would be lost on reading: quote the value.
std::string encode_value(std::string_view value)
{
    // ` x` is stored as `" x"`, and `"a"` as `""a""`, because decode_value takes off just the
    // outer pair. An empty value needs no quotes.
    const bool needs_quotes =
        !value.empty() && (is_blank(value.front()) || is_blank(value.back()) || is_quoted(value));
    if (!needs_quotes)
        return std::string(value);
    std::string quoted = "\"";
    quoted += value;
    quoted += '"';
    return quoted;
}

bool has_break(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before that
    // character.
    return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Accepts only text that parse_line would read back unchanged: a key "a=b" would come back as key
// "a", and "#a" as a comment. An empty section name is accepted and written as "[]".
bool storable(std::string_view section, std::string_view key, std::string_view value)
{
    if (has_break(section) || has_break(key) || has_break(value))
        return false;
    if (trim(section) != section || section.find(']') != std::string_view::npos)
        return false;
    if (key.empty() || trim(key) != key || key.find('=') != std::string_view::npos)
        return false;
    return key.front() != '[' && key.front() != ';' && key.front() != '#';
}

// New lines follow the file's own convention, taken from its first line end.
std::string_view file_line_end(const Profile& profile)
{
    for (const std::string& line : profile.lines) {
        const std::string_view end = line_end(line);
        if (!end.empty())
            return end;
    }
    // Reached for an empty profile, or for one whose single line has no line end.
    return "\n";
}

int32_t read_atoi(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // INT32_MIN is widened before it is negated, since 2147483648 does not fit in 32 bits.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Checking after each digit keeps the 64-bit value from overflowing however long the text:
        // ten nines already exceed the limit and return INT32_MAX.
        if (value > limit)
            return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// Closes the descriptor on every return path. release() hands it back for a caller that must see
// the result of close itself.
class FdOwner {
public:
    explicit FdOwner(int fd) : fd_(fd) {}
    ~FdOwner()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done` until all are
        // written; a signal before any byte was taken just repeats the call.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file a write must replace: the target of a symbolic link, so the link survives.
std::string replace_target(const char* path)
{
    struct stat link_status;
    if (::lstat(path, &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
        // realpath follows a whole chain of links to the final file. It allocates the result,
        // which is copied and then freed.
        if (char* resolved = ::realpath(path, nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return path;
}

// Atomic, so that threads saving at once get different names; the process id in the name separates
// processes.
std::atomic<uint32_t> temporary_counter{0};

// Created with O_EXCL so that a stale file of a crashed writer is never reused; the
// umask applies as for any new file.
int create_temporary(const std::string& target, std::string& temporary)
{
    // The temporary file goes in the target's own directory because rename cannot cross file
    // systems. For "/etc/a.ini", process 42 and counter 0 give "/etc/.a.ini.tmp-42-0".
    const size_t slash = target.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = directory + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(temporary_counter++);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try; any other error returns at once with
        // errno from open.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

void sync_directory_of(const std::string& target)
{
    const size_t slash = target.rfind('/');
    // "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);   // best effort: the rename itself is already atomic
        ::close(fd);
    }
}

}  // namespace

int load_profile(const char* path, Profile& profile)
{
    profile.lines.clear();
    profile.byte_order_mark = false;
    // Opened without waiting, so that a FIFO nobody writes cannot hold the start-up.
    FdOwner fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // ENOTDIR means that a part of the path is not a directory, so the file cannot exist and
    // counts as missing.
    if (fd.get() < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    struct stat status;
    if (::fstat(fd.get(), &status) != 0)
        return -1;
    if (S_ISREG(status.st_mode) && status.st_size > PROFILE_SIZE_MAX) {
        errno = EFBIG;
        return -1;
    }
    // O_NONBLOCK served only for the open: with it still set, reading a pipe that has no data yet
    // would fail instead of waiting.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            // An interrupted read is repeated unless a stop was requested; then the load fails
            // with errno still EINTR.
            if (errno == EINTR && !stop_requested())
                continue;
            return -1;
        }
        // Checked as it grows: a device or a pipe has no size to look at first.
        if (bytes.size() + static_cast<size_t>(n) > static_cast<size_t>(PROFILE_SIZE_MAX)) {
            errno = EFBIG;
            return -1;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // The mark is skipped before splitting, or it would stand in front of a first-line '[' and
    // hide that section header. Lines are filled only after the whole file was read, so a failed
    // load leaves the profile empty.
    profile.byte_order_mark = std::string_view(bytes).starts_with(BYTE_ORDER_MARK);
    size_t start = profile.byte_order_mark ? BYTE_ORDER_MARK.size() : 0;
    // CR LF, LF and a lone CR (old Mac editors) each end a line.
    while (start < bytes.size()) {
        const size_t brk = bytes.find_first_of("\r\n", start);
        size_t end = bytes.size();
        // "a\r\nb\rc" splits into "a\r\n", "b\r" and "c". For a '\r' that is the last byte,
        // compare sees one character, finds no pair and ends the line there.
        if (brk != std::string::npos)
            end = bytes.compare(brk, 2, "\r\n") == 0 ? brk + 2 : brk + 1;
        profile.lines.emplace_back(bytes, start, end - start);
        start = end;
    }
    return 0;
}

std::optional<std::string> find_profile_value(const Profile& profile, std::string_view section,
                                              std::string_view key)
{
    // Keys above the first header belong to no section and are never found, not even with an empty
    // section name.
    bool in_section = false;
    for (const std::string& line : profile.lines) {
        const ParsedLine parsed = parse_line(line);
        if (parsed.kind == LINE_SECTION)
            in_section = same_name(parsed.name, section);
        else if (parsed.kind == LINE_KEY && in_section && same_name(parsed.name, key))
            return decode_value(parsed.value);
    }
    return std::nullopt;
}

std::string profile_string(const Profile& profile, std::string_view section, std::string_view key,
                           std::string_view default_value, size_t max_length)
{
    std::string value = find_profile_value(profile, section, key).value_or(std::string(default_value));
    // The limit counts bytes and applies to the default value too.
    if (value.size() > max_length)
        value.resize(max_length);
    return value;
}

int32_t profile_int(const Profile& profile, std::string_view section, std::string_view key,
                    int32_t default_value)
{
    const std::optional<std::string> value = find_profile_value(profile, section, key);
    if (!value)
        return default_value;
    // A key that is present but empty gives 0, not the default.
    return read_atoi(std::string_view(*value).substr(0, INTEGER_TEXT_MAX));
}

int set_profile_value(Profile& profile, std::string_view section, std::string_view key,
                      std::string_view value)
{
    if (!storable(section, key, value))
        return -1;
    const std::string encoded = encode_value(value);
    // Taken before any line changes; it points to a literal, so the insertions below cannot
    // invalidate it.
    const std::string_view eol = file_line_end(profile);
    std::vector<std::string>& lines = profile.lines;

    bool in_section = false;
    bool first_block_seen = false;
    // After the last key of the section's first block (or its header): the comments and
    // blank lines that follow usually belong to what comes next.
    size_t insert_at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const ParsedLine parsed = parse_line(lines[i]);
        if (parsed.kind == LINE_SECTION) {
            // Set when a new header ends the section's first block. Later blocks of the same name
            // are still searched for the key, but no longer move insert_at.
            if (in_section)
                first_block_seen = true;
            in_section = same_name(parsed.name, section);
            if (in_section && !first_block_seen)
                insert_at = i + 1;
            continue;
        }
        if (in_section && parsed.kind == LINE_KEY && same_name(parsed.name, key)) {
            // Everything up to the value is kept, so setting 16 on "Rate = 8" gives "Rate = 16".
            // Blanks after the old value are dropped; the line end stays.
            const std::string_view text = without_newline(lines[i]);
            std::string replaced(text.substr(0, parsed.value_start));
            replaced += encoded;
            replaced += line_end(lines[i]);
            lines[i] = std::move(replaced);
            return 0;
        }
        if (in_section && !first_block_seen && parsed.kind == LINE_KEY)
            insert_at = i + 1;
    }

    std::string key_line(key);
    key_line += '=';
    key_line += encoded;
    key_line += eol;
    // A matching header sets insert_at to at least 1, so 0 can only mean that the section was not
    // found.
    const bool section_exists = insert_at > 0;
    // The line that the new text will follow. With "[A]\n" and "x=1", insert_at is 2 and `before`
    // is 1: "x=1" gets a line end first, or the new key would run on in the same line. For an
    // empty profile the index is 0 and goes unused.
    const size_t before = section_exists ? insert_at - 1 : lines.size() - (lines.empty() ? 0 : 1);
    if (!lines.empty() && line_end(lines[before]).empty())
        lines[before] += eol;   // only the file's last line can lack its line end
    if (section_exists) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), std::move(key_line));
    } else {
        std::string header = "[";
        header += section;
        header += ']';
        header += eol;
        lines.push_back(std::move(header));
        lines.push_back(std::move(key_line));
    }
    return 0;
}

int save_profile(const char* path, const Profile& profile)
{
    const std::string target = replace_target(path);
    struct stat old_status;
    const bool exists = ::stat(target.c_str(), &old_status) == 0;
    // A write-protected file stays protected, though the rename alone would replace it.
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return -1;

    std::string bytes;
    if (profile.byte_order_mark)
        bytes = BYTE_ORDER_MARK;
    for (const std::string& line : profile.lines)
        bytes += line;

    std::string temporary;
    FdOwner fd(create_temporary(target, temporary));
    if (fd.get() < 0)
        return -1;
    bool ok = true;
    if (exists) {
        // The temporary file was created with 0666 less the umask, so the old permission bits are
        // copied over before the rename makes it visible.
        ok = ::fchmod(fd.get(), old_status.st_mode & 07777) == 0;
        if (ok && ::fchown(fd.get(), old_status.st_uid, old_status.st_gid) != 0) {
            // Only a privileged writer may give the file away: otherwise it stays ours.
        }
    }
    // The first failure skips all later steps and leads to the clean-up below. Syncing comes
    // before the rename, so that a crash cannot leave the final name on a file whose contents
    // never reached the disk.
    ok = ok && write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // Released first, so that the owner's destructor does not close the same number again. An
    // error from close counts as a failed write.
    ok = ok && ::close(fd.release()) == 0;
    if (ok && profile_before_rename_hook != nullptr)
        profile_before_rename_hook(temporary.c_str());
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        // unlink may overwrite errno, and the caller needs the error that stopped the save.
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return -1;
    }
    // Makes the new directory entry durable. Its failure is not reported, since the file has
    // already been replaced.
    sync_directory_of(target);
    return 0;
}

std::string read_profile_string(const char* path, std::string_view section, std::string_view key,
                                std::string_view default_value, size_t max_length)
{
    Profile profile;
    (void)load_profile(path, profile);   // an unreadable file reads as empty
    return profile_string(profile, section, key, default_value, max_length);
}

int32_t read_profile_int(const char* path, std::string_view section, std::string_view key,
                         int32_t default_value)
{
    Profile profile;
    (void)load_profile(path, profile);
    return profile_int(profile, section, key, default_value);
}

int write_profile_string(const char* path, std::string_view section, std::string_view key,
                         std::string_view value)
{
    // The span covers this one local entry, which outlives the call.
    const ProfileEntry entry{section, key, value};
    return write_profile_strings(path, std::span(&entry, 1));
}

int write_profile_strings(const char* path, std::span<const ProfileEntry> entries)
{
    // Checking every entry before the file is even read means that one bad entry leaves the file
    // untouched.
    for (const ProfileEntry& entry : entries) {
        if (!storable(entry.section, entry.key, entry.value)) {
            errno = EINVAL;
            return -1;
        }
    }
    Profile profile;
    // An existing file that cannot be read must not be replaced by only these keys.
    if (load_profile(path, profile) != 0)
        return -1;
    // The result can be dropped because the entries passed the same test above. They apply in
    // order: a section added by one entry is found by the next, and the last of duplicate keys
    // wins.
    for (const ProfileEntry& entry : entries)
        (void)set_profile_value(profile, entry.section, entry.key, entry.value);
    return save_profile(path, profile);
}
