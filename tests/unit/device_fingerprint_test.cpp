/*
 * Checks new_fingerprint, which turns 32-bit words from a WordSource into a
 * FINGERPRINT_LEN-character string, and ensure_device_fingerprint, which returns the fingerprint
 * stored in a config file or makes one, saves it and returns it. The Words helper scripts the
 * words drawn and counts them, and never_called proves a path draws nothing. The EnsureFingerprint
 * fixture points at a config path whose folders do not exist yet, so the first save must create
 * them.
 */
#include "commands/device_fingerprint.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "temp_dir.hpp"

namespace quillane::commands {
namespace {

using quillane::testing::read_file;
using quillane::testing::write_file;

// Hands out the given words in order and counts them; running past the end
// is a test failure, not a hang.
struct Words {
    // Drawn front to back; used is the index of the next word and, afterwards, how many were
    // drawn.
    std::vector<std::uint32_t> words;
    std::size_t used = 0;

    // The returned function captures this, so the Words object must outlive every use of it.
    WordSource source() {
        return [this] {
            if (used == words.size()) throw std::logic_error("word source exhausted");
            return words[used++];
        };
    }
};

// Any draw throws, so a call that returns a result with it read a stored value instead of making
// one.
WordSource never_called() {
    return []() -> std::uint32_t { throw std::logic_error("no word may be drawn"); };
}

// Places index in the top six bits and low_bits below, so low_bits must fit in 26 bits;
// word_for(26) is 0x68000000, which maps to 'a'.
std::uint32_t word_for(std::size_t index, std::uint32_t low_bits = 0) {
    return static_cast<std::uint32_t>(index) << 26 | low_bits;
}

// Words from 0xF8000000 up have top six bits 62 or 63, past the 62-character alphabet, so they are
// skipped and another is drawn; 0xF7FFFFFF shifts to 61, the last character '9'.
TEST(NewFingerprint, TopSixBitsIndexTheAlphabetAndWordsAboveTheLimitAreSkipped) {
    Words w;
    w.words = {
        0xF8000000,           // smallest word with the top five bits set: discarded
        0xFFFFFFFF,           // discarded
        0x00000000,           // 'A'
        0xF7FFFFFF,           // largest usable word: index 61, '9'
        0x03FFFFFF,           // low bits do not matter: 'A'
        word_for(26),         // 'a'
        0xFC000000,           // would be index 63: discarded
        word_for(52, 12345),  // '0'
    };
    // Indices 1 to 27 give B through Z, then a and b, filling the rest of the 32 characters.
    for (std::size_t index = 1; index <= 27; ++index) w.words.push_back(word_for(index, 0x2AAAAAA));
    w.words.push_back(0);  // one more than needed: must stay unused
    const std::string fp = new_fingerprint(w.source());
    EXPECT_EQ(fp,
              "A9Aa0"
              "BCDEFGHIJKLMNOPQRSTUVWXYZab");
    // Five accepted scripted words plus 27 make 32, and three were skipped, so 35 of the 36 words
    // are drawn.
    EXPECT_EQ(w.used, w.words.size() - 1) << "32 accepted words and the 3 discarded ones, no more";
}

// Twenty fingerprints from the secure source must all differ and use only alphabet characters.
TEST(NewFingerprint, TheSecureSourceGivesAlphabetCharactersAndFreshValues) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string fp = new_fingerprint(secure_random_word);
        ASSERT_EQ(fp.size(), FINGERPRINT_LEN);
        EXPECT_EQ(fp.find_first_not_of(FINGERPRINT_ALPHABET), std::string::npos) << fp;
        seen.insert(fp);
    }
    EXPECT_EQ(seen.size(), 20u);
}

class EnsureFingerprint : public ::testing::Test {
protected:
    // FINGERPRINT_LEN zero words each map to index 0, so the result is all 'A'.
    std::string made_from_zero_words() {
        Words w;
        w.words.assign(FINGERPRINT_LEN, 0);
        return ensure_device_fingerprint(path, w.source());
    }

    quillane::testing::TempDir dir;
    std::filesystem::path path = dir.path() / "roaming" / "net.quillane.app" / "config.json";
};

TEST_F(EnsureFingerprint, MadeOnceIntoAMissingFolderThenReadBackUnchanged) {
    const std::string first = made_from_zero_words();
    EXPECT_EQ(first, std::string(FINGERPRINT_LEN, 'A'));
    EXPECT_EQ(storage::load_config(path).device_fingerprint, first);
    const std::string bytes = read_file(path);

    // Every later use, in this process or after a restart, reads the file.
    EXPECT_EQ(ensure_device_fingerprint(path, never_called()), first);
    EXPECT_EQ(ensure_device_fingerprint(path), first);
    EXPECT_EQ(read_file(path), bytes);
}

// The fingerprint is added to existing settings; every other field loads back as it was saved.
TEST_F(EnsureFingerprint, OtherSettingsAreKeptWhenTheFingerprintIsAdded) {
    storage::FileConfig before;
    before.server_url = "https://sync.example";
    before.manual_sync = true;
    before.autostart_initialized = true;
    before.close_hint_shown = false;
    ASSERT_TRUE(storage::save_config(path, before));

    const std::string fp = made_from_zero_words();
    storage::FileConfig expected = before;
    expected.device_fingerprint = fp;
    EXPECT_EQ(storage::load_config(path), expected);
}

TEST_F(EnsureFingerprint, AStoredValueIsUsedAsItIsAndTheFileIsNotRewritten) {
    // Any stored string, even empty or outside the alphabet, is returned unchanged and no word is
    // drawn.
    for (const std::string stored : {"", "short", "not-from-the-alphabet \xC3\xA9"}) {
        std::string text = "{\"device_fingerprint\": ";
        text += "\"" + stored + "\"}";
        write_file(path, text);
        EXPECT_EQ(ensure_device_fingerprint(path, never_called()), stored);
        EXPECT_EQ(read_file(path), text);
    }
}

// Saving fails because "blocked" is a file, yet a fingerprint is still returned; since nothing was
// stored, the second call draws fresh words and gets 'C' instead of 'B'.
TEST_F(EnsureFingerprint, AnUnwritableConfigStillGivesAFingerprintAndTheNextCallMakesAnother) {
    // The folder of config.json cannot be made: its parent is a file.
    write_file(dir.path() / "blocked", "a file");
    const auto blocked = dir.path() / "blocked" / "net.quillane.app" / "config.json";
    Words w;
    w.words.assign(FINGERPRINT_LEN, word_for(1));
    w.words.insert(w.words.end(), FINGERPRINT_LEN, word_for(2));
    EXPECT_EQ(ensure_device_fingerprint(blocked, w.source()), std::string(FINGERPRINT_LEN, 'B'));
    EXPECT_EQ(ensure_device_fingerprint(blocked, w.source()), std::string(FINGERPRINT_LEN, 'C'));
    EXPECT_FALSE(std::filesystem::exists(blocked));
}

TEST_F(EnsureFingerprint, ConcurrentFirstUsesAllGetTheOneThatWasSaved) {
    std::vector<std::string> results(8);
    {
        // jthread joins on destruction, so all eight calls have finished when this block ends.
        std::vector<std::jthread> threads;
        for (auto& result : results) threads.emplace_back([&] { result = ensure_device_fingerprint(path); });
    }
    const auto saved = storage::load_config(path).device_fingerprint;
    ASSERT_TRUE(saved);
    // Every thread returns the saved value, even those that raced to create it.
    for (const auto& result : results) EXPECT_EQ(result, *saved);
}

}  // namespace
}  // namespace quillane::commands
