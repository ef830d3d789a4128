/*
 * Checks a store for settings files made of `[section]` headers and `key=value` lines. Reads load
 * the file into a list of lines and look a key up there, falling back to a default; writes load
 * it, change or add lines, and put the result in place by a rename, so a file is either the old or
 * the new one. The tests compare files byte for byte, because lines that were not set must survive
 * as they were. Each file test works in its own temporary directory, and the ones that need
 * another user or a crash do it in a forked child.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/profile_store.h"
#include "tests/support/temp_dir.h"

namespace {

// A file with the things a careless rewrite would lose: comments, blank lines, an unknown key, CR
// LF ends and odd spacing around a value.
const char* const EDITED_FILE =
    "; settings, edited by hand\r\n"
    "\r\n"
    "[Orvastel]\r\n"
    "  volume = 55   \r\n"
    "Unknown=keep me\r\n"
    "\r\n"
    "# about the next section\r\n"
    "[winaudio]\r\n"
    "PlayRate=44100\r\n";

// One lookup in one file. A missing file and a missing key give the same result, the default.
struct ReadCase {
    const char* name;
    const char* file;       // null: no file
    const char* section;
    const char* key;
    const char* expected;   // with the default "dflt" and a limit of 8 characters
};

class ProfileRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ProfileRead, FindsTheValueOrTheDefault)
{
    const ReadCase& c = GetParam();
    TempDir dir;
    const std::string path = c.file != nullptr ? dir.write("a.ini", c.file) : dir.file("a.ini");
    EXPECT_EQ(read_profile_string(path.c_str(), c.section, c.key, "dflt", 8), c.expected);
}

// A few rules the cases pin down: a pair of quotes is removed but a lone one stays; "[s" without
// its bracket still opens section s; a section that appears again further down, in any letter
// case, is searched too; and an empty value counts as found. A lone carriage return ends a line,
// so "k=a\rb=c" holds two keys.
const ReadCase read_cases[] = {
    {"NoFile", nullptr, "Orvastel", "Debug", "dflt"},
    {"EmptyFile", "", "Orvastel", "Debug", "dflt"},
    {"Plain", "[Orvastel]\nDebug=1\n", "Orvastel", "Debug", "1"},
    {"OtherLetterCases", "[ORVASTEL]\ndEbUg=2\n", "orvastel", "DEBUG", "2"},
    {"BlanksAroundNamesAndValue", "  [ Orvastel ]  \n\t Debug \t=  x y \t\n", "Orvastel", "Debug", "x y"},
    {"QuotesRemoved", "[s]\nk=\" a \"\n", "s", "k", " a "},
    {"LoneQuoteKept", "[s]\nk=\"\n", "s", "k", "\""},
    {"CrLfAndNoFinalNewline", "[s]\r\nk=v\r\n[t]\r\nk=w", "t", "k", "w"},
    {"EmptyValueIsNotTheDefault", "[s]\nk=\n", "s", "k", ""},
    {"CutToTheLimit", "[s]\nk=0123456789\n", "s", "k", "01234567"},
    {"KeyInAnotherSection", "[s]\nk=v\n[t]\n", "t", "k", "dflt"},
    {"KeyBeforeAnySection", "k=v\n[s]\n", "s", "k", "dflt"},
    {"CommentsAreNotKeys", "[s]\n;k=v\n#k=w\n", "s", "k", "dflt"},
    {"FirstOccurrenceWins", "[s]\nk=1\nk=2\n", "s", "k", "1"},
    {"LaterBlockOfTheSection", "[s]\na=1\n[t]\n[S]\nk=3\n", "s", "k", "3"},
    {"HeaderWithoutBracket", "[s\nk=4\n", "s", "k", "4"},
    {"ValueWithEquals", "[s]\nk=a=b\n", "s", "k", "a=b"},
    {"LineWithoutEquals", "[s]\nk\n", "s", "k", "dflt"},
    {"NamesAreNotPrefixes", "[sec]\nkey=1\n", "se", "ke", "dflt"},
    // As editors leave files: a byte-order mark, and old Mac line ends.
    {"ByteOrderMarkBeforeTheFirstSection", "\xEF\xBB\xBF[Orvastel]\r\nDebug=1\r\n", "Orvastel", "Debug", "1"},
    {"ByteOrderMarkBeforeAKeyOutsideSections", "\xEF\xBB\xBFk=v\n[s]\n", "s", "k", "dflt"},
    {"ByteOrderMarkOnlyAtTheStart", "[s]\n\xEF\xBB\xBFk=v\n", "s", "k", "dflt"},
    {"CarriageReturnsOnly", "[s]\rk=v\r[t]\rk=w\r", "t", "k", "w"},
    {"CarriageReturnsAfterAMark", "\xEF\xBB\xBF[s]\ra=1\rk=2", "s", "k", "2"},
    {"MixedLineEnds", "[s]\r\na=1\rb=2\nk=3\r\r\n[t]\nk=4", "s", "k", "3"},
    {"LoneCarriageReturnEndsTheLine", "[s]\nk=a\rb=c\n", "s", "k", "a"},
    {"KeyAfterALoneCarriageReturn", "[s]\nk=a\rb=c\n", "s", "b", "c"},
};
// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileRead, testing::ValuesIn(read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileRead, UnreadablePathGivesTheDefault)
{
    TempDir dir;
    // A directory stands at the path: it exists, but it has no contents to read as a file.
    std::filesystem::create_directory(dir.file("a.ini"));
    EXPECT_EQ(read_profile_string(dir.file("a.ini").c_str(), "s", "k", "dflt", 8), "dflt");
    EXPECT_EQ(read_profile_int(dir.file("a.ini").c_str(), "s", "k", 7), 7);
}

TEST(ProfileRead, DamagedBytesAndVeryLongLines)
{
    TempDir dir;
    // The length is given because the text begins with a zero byte, which would otherwise end the
    // string at once. It counts 13 bytes up to and including the newline after "[s]".
    std::string bytes(std::string("\0\xff\x01 junk\n[s]\n", 13));
    // A line of 1048576 characters without "=", directly after the header: it must be skipped
    // without losing the section. The whole file is about 1.15 million bytes and still within the
    // size bound.
    bytes += std::string(1 << 20, 'x') + "\n";
    bytes += "k=" + std::string(100000, 'v');   // no final newline
    const std::string path = dir.write("a.ini", bytes);
    EXPECT_EQ(read_profile_string(path.c_str(), "s", "k", "", 1023), std::string(1023, 'v'));
    // The key exists, so the default 7 doesn't apply; a value that starts with no digit reads as
    // 0.
    EXPECT_EQ(read_profile_int(path.c_str(), "s", "k", 7), 0);
}

// Settings files are small: anything past the bound is refused as a whole, whether its
// size is known up front (a regular file) or only as it is read (a device, a pipe).
TEST(ProfileRead, RefusesMoreThanTheBound)
{
    TempDir dir;
    const std::string at_bound = dir.write("at.ini", "[s]\nk=5\n");
    // Exactly the bound is still accepted. The key's own newline ends its line before the zeros,
    // so they don't become part of the value.
    std::filesystem::resize_file(at_bound, PROFILE_SIZE_MAX);   // zeros after the key
    Profile profile;
    ASSERT_EQ(load_profile(at_bound.c_str(), profile), 0);
    EXPECT_EQ(profile_int(profile, "s", "k", 7), 5);

    const std::string past_bound = dir.write("past.ini", "[s]\nk=5\n");
    std::filesystem::resize_file(past_bound, PROFILE_SIZE_MAX + 1);
    // The regular file is refused by its size; /dev/zero has no size to go by and never ends, so
    // the load has to stop by itself once it has read too much.
    for (const char* path : {past_bound.c_str(), "/dev/zero"}) {
        SCOPED_TRACE(path);
        // Cleared first, so that the value checked below must come from this call.
        errno = 0;
        EXPECT_EQ(load_profile(path, profile), -1);
        EXPECT_EQ(errno, EFBIG);
        // `profile` still held the lines of the file at the bound; a failed load must empty it, or
        // a caller would go on with the settings of another file.
        EXPECT_TRUE(profile.lines.empty());
        EXPECT_EQ(read_profile_int(path, "s", "k", 7), 7);
    }
    // Never replaced by a write of only the new keys.
    EXPECT_EQ(write_profile_string(past_bound.c_str(), "s", "k", "6"), -1);
    // The write has to load the file first, and since that fails the file stays as it was, one
    // byte past the bound.
    EXPECT_EQ(std::filesystem::file_size(past_bound), static_cast<uintmax_t>(PROFILE_SIZE_MAX + 1));
}

// Opening a FIFO waits for a writer; the store must not (one with no writer reads empty).
TEST(ProfileRead, FifoWithoutWriterReadsEmpty)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Profile profile;
    // An open that blocks would hang the test here. No writer means an immediate end of file,
    // which is an empty profile and not an error.
    EXPECT_EQ(load_profile(fifo.c_str(), profile), 0);
    EXPECT_TRUE(profile.lines.empty());
}

// A missing key gives 77, while a key with an empty or non-numeric value gives 0.
struct IntCase {
    const char* value;   // null: key missing
    int32_t expected;    // with the default 77
};

TEST(ProfileInt, ReadsLikeAtoiAndSaturates)
{
    // 63 characters with the only nonzero digit at the end, so it gives 1 only if all 63 are read.
    const std::string digits63 = std::string(62, '0') + "1";
    const IntCase cases[] = {
        {nullptr, 77},
        {"70", 70},
        {"-5", -5},
        {"+12", 12},
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"- 3", 0},
        {"\"15\"", 15},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"99999999999999999999999", INT32_MAX},
        {"-99999999999999999999999", INT32_MIN},
        {digits63.c_str(), 1},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
        Profile profile;
        // Lines in a `Profile` carry their own line ends, so the cases can be built without a
        // file.
        profile.lines = {"[s]\n"};
        if (c.value != nullptr)
            profile.lines.push_back(std::string("k=") + c.value + "\n");
        EXPECT_EQ(profile_int(profile, "s", "k", 77), c.expected);
    }
    // Only the first 63 characters count: the 64th digit is never read.
    Profile profile;
    // 63 zeros and then a 9 as the 64th character: the result 0 shows that the 9 was cut off.
    profile.lines = {"[s]\n", "k=" + std::string(63, '0') + "9\n"};
    EXPECT_EQ(profile_int(profile, "s", "k", 77), 0);
}

TEST(ProfileWrite, CreatesTheFileAndTheSection)
{
    TempDir dir;
    const std::string path = dir.file("new.ini");
    ASSERT_EQ(write_profile_string(path.c_str(), "Orvastel", "Debug", "0"), 0);
    ASSERT_EQ(write_profile_string(path.c_str(), "waveout", "Stereo", "1"), 0);
    // The missing file counts as empty, and a new section goes straight to the end, with no blank
    // line put in between.
    EXPECT_EQ(read_file(path), "[Orvastel]\nDebug=0\n[waveout]\nStereo=1\n");
}

// Follows four entries through one save. "volume" keeps its name, indentation and the blanks
// around "=", but loses the blanks after the old value. "Effects" goes in after the section's last
// line that isn't blank, so the empty line and the comment stay with the next section. "playrate"
// finds "PlayRate" and leaves its spelling alone.
TEST(ProfileWrite, KeepsEveryOtherLineByteForByte)
{
    TempDir dir;
    const std::string path = dir.write("a.ini", EDITED_FILE);
    const ProfileEntry entries[] = {
        {"ORVASTEL", "Volume", "80"},      // replaced in place, its spacing and CR LF kept
        {"Orvastel", "Effects", "1"},      // appended after the section's last line
        {"waveout", "PlayRate", "22050"},  // a new section at the end
        {"winaudio", "playrate", "11025"},
    };
    ASSERT_EQ(write_profile_strings(path.c_str(), entries), 0);
    EXPECT_EQ(read_file(path),
              "; settings, edited by hand\r\n"
              "\r\n"
              "[Orvastel]\r\n"
              "  volume = 80\r\n"
              "Unknown=keep me\r\n"
              "Effects=1\r\n"
              "\r\n"
              "# about the next section\r\n"
              "[winaudio]\r\n"
              "PlayRate=11025\r\n"
              "[waveout]\r\n"
              "PlayRate=22050\r\n");
}

// A file, the entries to set and the exact bytes expected afterwards. Without entries the save
// must give the input back unchanged.
struct KeepCase {
    const char* name;
    const char* file;
    std::vector<ProfileEntry> entries;   // none: a plain load and save
    const char* expected;
};

class ProfileKeep : public testing::TestWithParam<KeepCase> {};

// The mark and each line's own end survive a save; new lines take the file's first end.
TEST_P(ProfileKeep, WritesOnlyWhatWasSet)
{
    const KeepCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.write("a.ini", c.file);
    ASSERT_EQ(write_profile_strings(path.c_str(), c.entries), 0);
    EXPECT_EQ(read_file(path), c.expected);
    for (const ProfileEntry& entry : c.entries) {
        // Reads each entry back through the file, so a written value must be found again whatever
        // line ends or mark surround it.
        EXPECT_EQ(read_profile_string(path.c_str(), entry.section, entry.key, "dflt", 63), entry.value)
            << entry.section << "/" << entry.key;
    }
}

// Line ends follow two rules. An existing line keeps its own: in the mixed file "a" keeps \r and
// "b" keeps \n, while the new "n" takes \r\n, the first end in the file. A last line without an
// end gets one only if something follows it: "b=2" becomes "b=4\r" when section u is added, but a
// lone "k=1" becomes "k=2" with nothing after it.
const KeepCase keep_cases[] = {
    {"MarkAndCrLfUnchanged", "\xEF\xBB\xBF[Orvastel]\r\nVolume=5\r\n", {},
     "\xEF\xBB\xBF[Orvastel]\r\nVolume=5\r\n"},
    {"CarriageReturnsUnchanged", "[s]\ra=1\r\r[t]\rb=2", {}, "[s]\ra=1\r\r[t]\rb=2"},
    {"MarkOnly", "\xEF\xBB\xBF", {{"s", "k", "v"}}, "\xEF\xBB\xBF[s]\nk=v\n"},
    {"MarkAndCrLf", "\xEF\xBB\xBF[Orvastel]\r\nVolume=5\r\n",
     {{"Orvastel", "Volume", "80"}, {"Orvastel", "Effects", "1"}},
     "\xEF\xBB\xBF[Orvastel]\r\nVolume=80\r\nEffects=1\r\n"},
    {"CarriageReturns", "[s]\ra=1\r\r[t]\rb=2",
     {{"s", "a", "9"}, {"s", "c", "3"}, {"t", "b", "4"}, {"u", "d", "5"}},
     "[s]\ra=9\rc=3\r\r[t]\rb=4\r[u]\rd=5\r"},
    {"MarkAndCarriageReturnsWithoutFinalEnd", "\xEF\xBB\xBF[s]\rk=1", {{"s", "k", "2"}},
     "\xEF\xBB\xBF[s]\rk=2"},
    {"MixedEndsEachKept", "[s]\r\na=1\rb=2\n;c\r", {{"s", "b", "3"}, {"s", "a", "0"}, {"s", "n", "4"}},
     "[s]\r\na=0\rb=3\nn=4\r\n;c\r"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ProfileKeep, testing::ValuesIn(keep_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileWrite, FileWithoutFinalNewline)
{
    TempDir dir;
    const std::string path = dir.write("a.ini", "[s]\na=1");
    // Adding after "a=1" must first end that line, or the file would read "a=1b=2".
    ASSERT_EQ(write_profile_string(path.c_str(), "s", "b", "2"), 0);
    ASSERT_EQ(write_profile_string(path.c_str(), "t", "c", "3"), 0);
    EXPECT_EQ(read_file(path), "[s]\na=1\nb=2\n[t]\nc=3\n");

    // Replacing the last line adds nothing after it, so the file still has no final newline.
    const std::string other = dir.write("b.ini", "[s]\na=1");
    ASSERT_EQ(write_profile_string(other.c_str(), "s", "a", "9"), 0);
    EXPECT_EQ(read_file(other), "[s]\na=9");
}

TEST(ProfileWrite, AppendsToTheFirstBlockAndReplacesInAnyBlock)
{
    Profile profile;
    profile.lines = {"[s]\n", "a=1\n", "[t]\n", "[s]\n", "b=2\n"};
    // The key is searched for in both blocks of section s before a new line is considered, so "b"
    // changes where it stands.
    ASSERT_EQ(set_profile_value(profile, "s", "b", "5"), 0);
    // "c" exists in neither block and is added to the first one, before "[t]".
    ASSERT_EQ(set_profile_value(profile, "s", "c", "6"), 0);
    const std::vector<std::string> expected = {"[s]\n", "a=1\n", "c=6\n", "[t]\n", "[s]\n", "b=5\n"};
    EXPECT_EQ(profile.lines, expected);
}

TEST(ProfileWrite, ValuesComeBackAsWritten)
{
    // Values the reader would change if they stood bare: it trims blanks at the ends and strips a
    // pair of quotes, so such values must be stored in a form that undoes this. Others contain
    // characters that mean something elsewhere in a line.
    for (const char* value : {"", " lead", "trail\t", "\"quoted\"", "\"", "a=b;c#d", "[x]", "  "}) {
        SCOPED_TRACE(value);
        Profile profile;
        ASSERT_EQ(set_profile_value(profile, "s", "k", value), 0);
        // A second key after the first shows that the stored value ends with its line and leaves
        // the next one readable.
        ASSERT_EQ(set_profile_value(profile, "s", "k2", "after"), 0);
        EXPECT_EQ(find_profile_value(profile, "s", "k"), value);
        EXPECT_EQ(find_profile_value(profile, "s", "k2"), "after");
    }
}

TEST(ProfileWrite, RefusesWhatCannotBeStored)
{
    // Each of these would read back as something else: a line break splits the value, blanks
    // around a name are trimmed, "=" ends the key early, and a key starting with "[", ";" or "#"
    // looks like a header or a comment.
    const ProfileEntry bad[] = {
        {"s", "k", "two\nlines"}, {"s", "k", "cr\r"},    {"s", "k", std::string_view("n\0l", 3)},
        {"s", "", "v"},           {"s", " k", "v"},      {"s", "k ", "v"},
        {"s", "a=b", "v"},        {"s", "[k", "v"},      {"s", ";k", "v"},
        {"s", "#k", "v"},         {"a]b", "k", "v"},     {" s", "k", "v"},
        {"s\n", "k", "v"},
    };
    TempDir dir;
    const std::string path = dir.write("a.ini", EDITED_FILE);
    for (const ProfileEntry& entry : bad) {
        SCOPED_TRACE(std::string(entry.section) + "/" + std::string(entry.key));
        // The good entry comes first, so a write that stored entries until it met a bad one would
        // change Volume. A batch is stored whole or not at all.
        const ProfileEntry batch[] = {{"Orvastel", "Volume", "1"}, entry};
        EXPECT_EQ(write_profile_strings(path.c_str(), batch), -1);
        EXPECT_EQ(read_file(path), EDITED_FILE);
    }
}

TEST(ProfileWrite, ExistingFileThatCannotBeReadIsNotReplaced)
{
    TempDir dir;
    const std::string path = dir.file("a.ini");
    std::filesystem::create_directory(path);
    // Something inside the directory, so that a save which cleared the path to make room would be
    // noticed.
    std::filesystem::create_directory(path + "/inside");
    // A path that exists but can't be read is an error, unlike a missing file, which is created.
    // Taking it for empty would replace the user's settings with the new key alone.
    EXPECT_EQ(write_profile_string(path.c_str(), "s", "k", "v"), -1);
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
}

TEST(ProfileWrite, KeepsModeAndSymbolicLinkAndLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string target = dir.write("real.ini", "[s]\nk=1\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const std::string link = dir.file("link.ini");
    // The target is relative, so it is resolved from the directory of the link.
    std::filesystem::create_symlink("real.ini", link);

    ASSERT_EQ(write_profile_string(link.c_str(), "s", "k", "2"), 0);
    // A rename onto the link's own path would replace the link with a regular file and leave the
    // target old; the save has to go to the file behind it.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(target), "[s]\nk=2\n");
    struct stat status;
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // A save by rename creates a new file, so the old file's permissions must be carried over to
    // it.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // The target and the link; a third entry would be a leftover temporary file.
    EXPECT_EQ(entries, 2);
}

TEST(ProfileWrite, WriteProtectedFileIsKept)
{
    TempDir dir;
    const std::string path = dir.write("a.ini", "[s]\nk=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // A privileged user may write any file: try as an ordinary one, in a writable directory
    // where only the file's own protection can stop the rename.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    // Giving up privileges can't be undone, so it happens in a child and the test process keeps
    // its own user.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 2 keeps a failed change of user apart from 1, a write that wrongly succeeded.
        // `_exit` ends the child without running the test program's own cleanup a second time.
        if (::geteuid() == 0 && ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(write_profile_string(path.c_str(), "s", "k", "2") == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), "[s]\nk=1\n");
}

// SIGKILL can't be caught, so the process ends here with no cleanup, just before the new file
// takes the old one's place.
void die_before_rename(const char*) { ::raise(SIGKILL); }

TEST(ProfileWrite, CrashBeforeTheRenameLeavesTheOldFileWhole)
{
    TempDir dir;
    const std::string path = dir.write("a.ini", EDITED_FILE);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child's copy of memory only; writes in the parent run without the hook.
        profile_before_rename_hook = die_before_rename;
        const ProfileEntry entries[] = {{"Orvastel", "Volume", "1"}, {"new", "k", "v"}};
        (void)write_profile_strings(path.c_str(), entries);
        ::_exit(0);   // reached only if the hook did not run
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked before the file, because an unchanged file proves nothing if the child ended in some
    // other way.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the hook did not run";
    EXPECT_EQ(read_file(path), EDITED_FILE);

    // The next write still succeeds beside the stale temporary file.
    ASSERT_EQ(write_profile_string(path.c_str(), "Orvastel", "Volume", "2"), 0);
    EXPECT_EQ(read_profile_int(path.c_str(), "Orvastel", "Volume", 0), 2);
}

}  // namespace
