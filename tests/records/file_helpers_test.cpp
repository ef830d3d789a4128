#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/messages.h"
#include "records/engine.h"
#include "records/file_helpers.h"
#include "records/output_driver.h"
#include "tests/support/recording_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

class PathList : public testing::Test {
protected:
    void SetUp() override { install_recording_control(); }

    // Reads the whole file so a test can tell which copy was opened.
    static std::string contents(FILE* file)
    {
        std::string text;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
        return text;
    }
    TempDir dir_;
};

TEST_F(PathList, NewestDirectoryFirstAfterTheNameAsGiven)
{
    std::filesystem::create_directories(dir_.path() / "a");
    std::filesystem::create_directories(dir_.path() / "b");
    const std::string a = dir_.file("a"), b = dir_.file("b") + "/";
    add_patch_path(engine, a.c_str());
    add_patch_path(engine, b.c_str());
    const std::string name = "orvastel-path-test-piano.pat";

    dir_.write("a/" + name, "from a");
    FILE* file = open_with_path_list(engine, name.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(contents(file), "from a");
    EXPECT_EQ(std::string(engine.found_path), a + "/" + name);

    dir_.write("b/" + name, "from b");
    file = open_with_path_list(engine, name.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(contents(file), "from b");
    EXPECT_EQ(std::string(engine.found_path), b + name);   // no second slash after "b/"

    // A file under the name as given wins over both directories.
    const std::string here = dir_.write("here.pat", "as given");
    file = open_with_path_list(engine, here.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(contents(file), "as given");
    EXPECT_EQ(std::string(engine.found_path), here);
}

TEST_F(PathList, AbsoluteNamesAreTriedOnlyAsGiven)
{
    std::filesystem::create_directories(dir_.path() / "abs");
    dir_.write("abs/x.pat", "x");
    add_patch_path(engine, dir_.file("abs").c_str());
    EXPECT_EQ(open_with_path_list(engine, "/x.pat"), nullptr);
    EXPECT_STREQ(engine.found_path, "");
    // The same name without the leading slash is found behind the directory.
    FILE* file = open_with_path_list(engine, "x.pat");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
}

TEST_F(PathList, MissingAndEmptyNames)
{
    EXPECT_EQ(open_with_path_list(engine, "orvastel-no-such-file.pat"), nullptr);
    EXPECT_STREQ(engine.found_path, "");
    EXPECT_TRUE(recorder().boxes.empty());

    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(open_with_path_list(engine, name), nullptr);
    }
    ASSERT_EQ(recorder().boxes.size(), 2u);
    EXPECT_EQ(recorder().boxes[0].text, "Open FAILED.  No filename given");
    EXPECT_EQ(recorder().boxes[0].caption, "Orvastel");
}

TEST_F(PathList, OverlongNamesNeverOverrunThePathBuffer)
{
    // Deep names open whole (a 262-character path is nothing unusual), up to the
    // platform's limit of 4095 characters; a longer name is tried cut to that, so a
    // name whose first 4095 characters name a file opens that file.
    std::string dir = dir_.path().string();
    while (dir.size() < 4095 - 210)
        dir += "/" + std::string(200, 'd');
    std::filesystem::create_directories(dir);
    const std::string deep = dir_.path().string() + "/" + std::string(250, 'e') + ".mid";
    dir_.write(deep.substr(dir_.path().string().size() + 1), "deep");
    const std::string stem = dir + "/" + std::string(4095 - dir.size() - 1, 'p');
    std::ofstream(stem) << "cut";
    for (const std::string& name : {deep, stem, stem + "-and-more"}) {
        SCOPED_TRACE(name.size());
        FILE* file = open_with_path_list(engine, name.c_str());
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        EXPECT_EQ(std::string(engine.found_path), name.substr(0, 4095));
    }

    // Behind a directory, a combination past the buffer is skipped, not cut.
    const std::string huge(FOUND_PATH_SIZE, 'q');
    add_patch_path(engine, huge.c_str());
    EXPECT_EQ(open_with_path_list(engine, std::string(300, 'r').c_str()), nullptr);
    EXPECT_EQ(open_with_path_list(engine, std::string(5000, 's').c_str()), nullptr);
    EXPECT_STREQ(engine.found_path, "");
}

TEST(SkipBytes, SkipsExactlyAndStopsAtTheEnd)
{
    TempDir dir;
    const std::string path = dir.write("data", std::string(3000, 'z') + "end");
    const struct {
        uint32_t count;
        long position;
    } cases[] = {{2500, 2500}, {0, 0}, {1024, 1024}, {3003, 3003}, {100000, 3003}, {0xFFFFFFFFu, 3003}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        skip_bytes(file, c.count);
        EXPECT_EQ(std::ftell(file), c.position);
        std::fclose(file);
    }
}

TEST(CheckedAlloc, ReturnsUsableMemoryEvenForZeroBytes)
{
    void* zero = checked_alloc(engine, 0);
    EXPECT_NE(zero, nullptr);
    std::free(zero);
    auto* bytes = static_cast<unsigned char*>(checked_alloc(engine, 4096));
    ASSERT_NE(bytes, nullptr);
    bytes[4095] = 1;
    std::free(bytes);
}

// A failure inside the failure path: the driver's close allocates too, and that
// allocation fails as well. One box, then the abort, not a loop of boxes.
int boxes_shown = 0;
void counting_box(MessageBoxOwner, const char*, const char* text)
{
    if (++boxes_shown > 1)
        std::_Exit(3);   // a second box: the exit status tells the test
    std::fprintf(stderr, "box: %s\n", text);
}
void* fail_every_allocation(size_t) { return nullptr; }
void allocating_close(Engine& engine) { std::free(checked_alloc(engine, 64)); }
void nothing(Engine&) {}

TEST(CheckedAllocDeathTest, AFailureWhileStoppingTheOutputDoesNotStartOver)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        static OutputDriver driver{};
        driver.close = allocating_close;
        driver.discard = nothing;
        engine.current_output = &driver;
        set_message_box_hook(counting_box);
        engine.allocate = fail_every_allocation;
        (void)checked_alloc(engine, 16);
    };
    EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT), "box: Unable to allocate enough memory");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVASTEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVASTEL_ASAN 1
#endif

// The sanitizer's allocator reports exhaustion itself instead of returning null.
#ifndef ORVASTEL_ASAN
TEST(CheckedAllocDeathTest, ExhaustionTellsTheUserAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exhaust = [] {
        const rlimit limit{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        (void)checked_alloc(engine, 512 << 20);
    };
    EXPECT_DEATH(exhaust(), "Unable to allocate enough memory");
    // A negative size is a request no heap can meet.
    EXPECT_DEATH((void)checked_alloc(engine, -1), "Unable to allocate enough memory");
}
#endif

}  // namespace
