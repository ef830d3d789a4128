// The player's keys from the bytes a terminal sends in key mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/terminal.h"

namespace {

std::vector<PlayerKey> decode_all(const std::string& bytes)
{
    KeyDecoder decoder;
    std::vector<PlayerKey> keys;
    for (const char c : bytes)
        if (const PlayerKey key = decode_key(decoder, static_cast<unsigned char>(c)); key != KEY_NONE)
            keys.push_back(key);
    return keys;
}

struct KeyCase {
    const char* name;
    std::string bytes;
    std::vector<PlayerKey> keys;
};

TEST(PlayerKeys, BytesGiveTheirKeysInOrder)
{
    const KeyCase cases[] = {
        {"plain keys", " np+=-q", {KEY_PAUSE, KEY_NEXT, KEY_PREVIOUS, KEY_LOUDER, KEY_LOUDER, KEY_SOFTER, KEY_QUIT}},
        {"Ctrl-C as a byte", "\x03", {KEY_INTERRUPT}},
        {"Ctrl-Z as a byte", "\x1a", {KEY_SUSPEND}},
        {"Ctrl-Z inside a broken sequence", "\x1bO\x1a", {KEY_SUSPEND}},
        {"arrows, normal mode", "\x1b[C\x1b[D", {KEY_FORWARD, KEY_REWIND}},
        {"arrows, application mode", "\x1bOC\x1bOD", {KEY_FORWARD, KEY_REWIND}},
        {"arrow with a modifier", "\x1b[1;5C", {KEY_FORWARD}},
        {"other sequences mean nothing", "\x1b[A\x1b[2~\x1bOP", {}},
        {"a key after a sequence", "\x1b[Bn", {KEY_NEXT}},
        {"a sequence restarted inside one", "\x1b[\x1b[C", {KEY_FORWARD}},
        {"escape then a key", "\x1bq", {KEY_QUIT}},
        {"Ctrl-C inside a broken sequence", "\x1b[\x03", {KEY_INTERRUPT}},
        {"letters that are not keys", "xyzC D", {KEY_PAUSE}},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_all(c.bytes), c.keys);
    }
}

}  // namespace
