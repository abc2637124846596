// The updater's pure parts: version order, the manifest, the endpoint, and
// minisign signatures made by the real minisign tool.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "framework/minisign.hpp"
#include "framework/semver.hpp"
#include "framework/update_manifest.hpp"
#include "framework/updater.hpp"
#include "minisign_keys.hpp"
#include "temp_dir.hpp"

namespace quillane::framework {
namespace {

using testing::MinisignKeys;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Parses both texts and compares the results, so the tables below can be written as plain strings.
// A text that does not parse is reported as a failure with that text as its message.
std::strong_ordering cmp(std::string_view a, std::string_view b) {
    auto x = parse_semver(a);
    auto y = parse_semver(b);
    EXPECT_TRUE(x.ok()) << a;
    EXPECT_TRUE(y.ok()) << b;
    return compare(*x, *y);
}

// The list runs through the semver rules. Numeric pre-release identifiers compare as numbers (2
// before 10) and rank below alphanumeric ones. A shorter identifier list ranks below a longer one
// that starts the same way (alpha before alpha.1). Any pre-release ranks below its plain release.
// The last entry is the largest major number accepted; one more than it is refused in
// RejectsWhatIsNotAVersion.
TEST(SemVer, PrecedenceFollowsSemver2) {
    // Each version is lower than the next (the list of semver.org, and more).
    const std::vector<std::string> ascending = {"0.7.5",
                                                "0.7.6-0",
                                                "0.7.6-2",
                                                "0.7.6-10",
                                                "0.7.6-alpha",
                                                "0.7.6-alpha.1",
                                                "0.7.6-alpha.beta",
                                                "0.7.6-beta",
                                                "0.7.6-beta.2",
                                                "0.7.6-beta.11",
                                                "0.7.6-rc.1",
                                                "0.7.6",
                                                "0.7.7",
                                                "0.8.0",
                                                "0.10.0",
                                                "1.0.0",
                                                "1.0.10",
                                                "2.0.0",
                                                "18446744073709551615.0.0"};
    // Every pair is compared in both directions, and each entry with itself, so the expected
    // result is just the order of the indices. For example, i = 1 ("0.7.6-0") against j = 4
    // ("0.7.6-alpha") must give less, because 1 < 4. This checks symmetry and equality as well as
    // the order of neighbours.
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j)
            EXPECT_EQ(cmp(ascending[i], ascending[j]), i <=> j) << ascending[i] << " vs " << ascending[j];
}

TEST(SemVer, BuildMetadataDoesNotCountAndLongNumbersCompareAsNumbers) {
    EXPECT_EQ(cmp("0.7.6+abc", "0.7.6+def"), std::strong_ordering::equal);
    EXPECT_EQ(cmp("0.7.6-rc.1+x", "0.7.6-rc.1"), std::strong_ordering::equal);
    // The left identifier has 23 digits and the right one 24, so both are too long for a
    // fixed-width integer. Compared by value the left is less, while comparing the text character
    // by character ('9' against '1') would give greater.
    EXPECT_EQ(cmp("1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"), std::strong_ordering::less);
    auto v = parse_semver("1.2.3-rc.1+build.7");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 3u);
    // The pre-release part is split at its dots into identifiers. The build part is kept whole, as
    // the text after "+" without the plus.
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, "build.7");
}

TEST(SemVer, RejectsWhatIsNotAVersion) {
    // Refused forms include a missing or extra number, a prefix letter, surrounding spaces,
    // leading zeros in numbers, an empty identifier or empty build part, a character outside
    // letters, digits and hyphen, a negative number, and a major number one past the accepted
    // maximum.
    for (const char* text :
         {"", "0.7", "0.7.6.1", "v0.7.6", " 0.7.6", "0.7.6 ", "00.7.6", "0.07.6", "0.7.6-", "0.7.6-01", "0.7.6-rc..1",
          "0.7.6+", "0.7.6+a..b", "0.7.6-r_c", "0.-7.6", "a.b.c", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(text).ok()) << '"' << text << '"';
    // The no-leading-zero rule applies only to identifiers made entirely of digits, which is why
    // "01" is refused above.
    EXPECT_TRUE(parse_semver("0.7.6-0a").ok());  // alphanumeric, so a leading zero is fine
}

TEST(UpdateManifest, ReadsOurFormat) {
    // The unknown "extra" key does not stop parsing, and pub_date is kept as text, not read as a
    // date.
    auto m = parse_update_manifest(
        R"({"version":"0.7.7","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","url":"https://u.example/p/quillane-0.7.7?x=1","signature":"sig","extra":1})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->version, "0.7.7");
    EXPECT_EQ(m->notes, "Fixes");
    EXPECT_EQ(m->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(m->url, "https://u.example/p/quillane-0.7.7?x=1");
    EXPECT_EQ(m->signature, "sig");

    // A null "notes" becomes an empty string, and an absent pub_date leaves the optional empty. An
    // empty signature still parses; it is verify_package that later refuses it, as in
    // PackageMustBeSignedForTheFileTheUrlNames.
    auto bare =
        parse_update_manifest(R"({"version":"1.0.0","notes":null,"url":"http://127.0.0.1:5/f","signature":""})");
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->notes, "");
    EXPECT_FALSE(bare->pub_date.has_value());
}

TEST(UpdateManifest, RefusesBrokenManifests) {
    // The first three cases are not a usable JSON object: an empty text, an array, and a trailing
    // comma. The rest are well-formed JSON that break the manifest's own rules.
    const char* cases[] = {
        "",
        "[]",
        R"({"version":"0.7.7","url":"https://h/f","signature":"s",})",
        R"({"version":"0.7.7","url":"https://h/f"})",                                    // no signature
        R"({"url":"https://h/f","signature":"s"})",                                      // no version
        R"({"version":"v0.7.7","url":"https://h/f","signature":"s"})",                   // not semver
        R"({"version":7,"url":"https://h/f","signature":"s"})",                          // wrong type
        R"({"version":"0.7.7","url":"https://h/f","signature":"s","notes":3})",          // wrong type
        R"({"version":"0.7.7","url":"file:///tmp/f","signature":"s"})",                  // not http(s)
        R"({"version":"0.7.7","url":"https://h/","signature":"s"})",                     // names no file
        R"({"version":"0.7.7","url":"https://h","signature":"s"})",                      // no path
        R"({"version":"0.7.7","version":"0.7.8","url":"https://h/f","signature":"s"})",  // repeated key
    };
    // Every case must be refused, whichever rule it breaks.
    for (const char* text : cases) EXPECT_FALSE(parse_update_manifest(text).ok()) << text;
}

TEST(UpdateManifest, EndpointAndFileName) {
    // Placeholders are replaced wherever they occur. The second call shows {{arch}} filled twice,
    // once in the path and once in the query.
    EXPECT_EQ(fill_update_endpoint("https://h/api/v1/updates/{{target}}/{{arch}}/{{current_version}}", "linux",
                                   "x86_64", "0.7.6"),
              "https://h/api/v1/updates/linux/x86_64/0.7.6");
    EXPECT_EQ(fill_update_endpoint("https://h/{{arch}}?v={{current_version}}&a={{arch}}", "linux", "x86_64", "1.0.0"),
              "https://h/x86_64?v=1.0.0&a=x86_64");
    // The file name is the last path segment with the query and fragment removed. It is empty when
    // the path ends in "/" or when there is no path at all.
    EXPECT_EQ(url_file_name("https://h/a/b/quillane-0.7.7.bin?sig=1#x"), "quillane-0.7.7.bin");
    EXPECT_EQ(url_file_name("https://h/a/"), "");
    EXPECT_EQ(url_file_name("https://h"), "");
}

// The package is also written to disk under the name the signatures refer to, because
// MinisignKeys::sign signs a file by its path. The in-memory copy is what gets verified.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        package_path = dir.path() / "quillane-0.7.7";
        write_file(package_path, package);
    }
    // Views the string's own bytes as unsigned without copying, so the span is only valid while
    // the string lives.
    std::span<const std::uint8_t> bytes(const std::string& s) const {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    TempDir dir;
    MinisignKeys keys;
    std::string package = "#!/bin/sh\necho 0.7.7\n";
    std::filesystem::path package_path;
};

TEST_F(Minisign, AcceptsBothSignatureFormsInEveryKeyForm) {
    for (const bool legacy : {false, true}) {
        const std::string sig = keys.sign(package_path, "timestamp:1\tfile:quillane-0.7.7\thashed", legacy);
        EXPECT_NE(sig.find(legacy ? "\nRW" : "\nRU"), std::string::npos) << "minisign wrote another form";
        const std::string pub = keys.public_key_file();
        // The three key forms are the setting string, the whole public key file including its
        // comment line, and the 56 characters that follow the file's first newline. On success,
        // verify returns the trusted comment exactly as it was signed.
        for (const std::string& key_text : {keys.setting(), pub, pub.substr(pub.find('\n') + 1, 56)}) {
            auto key = minisign::parse_public_key(key_text);
            ASSERT_TRUE(key.ok()) << key_text;
            auto trusted = minisign::verify(*key, sig, bytes(package));
            ASSERT_TRUE(trusted.ok()) << trusted.error();
            EXPECT_EQ(*trusted, "timestamp:1\tfile:quillane-0.7.7\thashed");
        }
    }
}

TEST_F(Minisign, RefusesTamperingAndOtherKeys) {
    auto key = *minisign::parse_public_key(keys.setting());
    for (const bool legacy : {false, true}) {
        const std::string sig = keys.sign(package_path, "file:quillane-0.7.7", legacy);
        std::string tampered = package;
        tampered[12] ^= 1;
        EXPECT_EQ(minisign::verify(key, sig, bytes(tampered)).error(), "signature verification failed");
        EXPECT_FALSE(minisign::verify(key, sig, bytes(package + "\n")).ok());

        // The trusted comment is covered by the global signature.
        std::string other_comment = sig;
        // "file:quillane-0.7.7" is 19 characters and is replaced by text of the same length. The
        // signature file keeps its shape, and only the global signature over the trusted comment
        // can catch the change.
        other_comment.replace(other_comment.find("file:quillane-0.7.7"), 19, "file:quillane-0.7.8");
        EXPECT_EQ(minisign::verify(key, other_comment, bytes(package)).error(),
                  "trusted comment signature verification failed");

        // A fresh key pair has a different key id, and that mismatch is reported by its own
        // message.
        MinisignKeys other;
        EXPECT_EQ(minisign::verify(*minisign::parse_public_key(other.setting()), sig, bytes(package)).error(),
                  "signature made with another key");
        // Same key id, other key: the signature itself must fail.
        auto forged = *minisign::parse_public_key(other.setting());
        // Copying the trusted key's id gets the forged key past the id comparison, so the refusal
        // has to come from checking the signature itself.
        forged.key_id = key.key_id;
        EXPECT_EQ(minisign::verify(forged, sig, bytes(package)).error(), "signature verification failed");

        // Broken inputs are refused: an empty text, a signature cut off before its trusted
        // comment, one missing its first line, and one with trailing junk.
        for (const std::string& broken : {std::string(), sig.substr(0, sig.find("trusted comment")),
                                          sig.substr(sig.find('\n') + 1), sig + "junk\n"})
            EXPECT_FALSE(minisign::verify(key, broken, bytes(package)).ok()) << broken;
    }
}

TEST_F(Minisign, PackageMustBeSignedForTheFileTheUrlNames) {
    // Only the key and current_version are set; the target against which the signed comment is
    // matched comes from the defaults.
    UpdaterSettings running;
    running.pubkey = keys.setting();
    running.current_version = "0.7.6";
    UpdateManifest m{"0.7.7", "", std::nullopt, "https://h/packages/quillane-0.7.7", ""};
    // An empty manifest signature is refused before any key is used.
    EXPECT_EQ(verify_package(m, running, package).error(), "the update is not signed");
    // The comment carries an extra "hashed" field, which does not stop verification.
    m.signature = keys.sign(package_path, MinisignKeys::update_comment("quillane-0.7.7", "0.7.7") + "\thashed");
    EXPECT_TRUE(verify_package(m, running, package).ok());
    // The signed file name must equal the last segment of the manifest URL, so moving the URL to
    // another file name fails even though the bytes and signature are unchanged.
    m.url = "https://h/packages/quillane-0.7.8";
    EXPECT_EQ(verify_package(m, running, package).error(), "the update's signature is for another file");
    m.url = "https://h/packages/quillane-0.7.7";
    // The match is exact: a signed name that only begins with the URL's file name is still another
    // file.
    m.signature = keys.sign(package_path, MinisignKeys::update_comment("quillane-0.7.7.old", "0.7.7"));
    EXPECT_EQ(verify_package(m, running, package).error(), "the update's signature is for another file");
    // A key text that does not parse makes verification fail.
    running.pubkey = "not a key";
    EXPECT_FALSE(verify_package(m, running, package).ok());
}

TEST_F(Minisign, SignatureBindsTheVersionAndTarget) {
    // A correctly signed package is refused unless its signed version is the
    // manifest's and newer than ours, and it is built for our target.
    UpdaterSettings running;
    running.pubkey = keys.setting();
    running.current_version = "0.7.6";
    const std::string url = "https://h/packages/quillane-0.7.7";
    // Each case pairs the version in the manifest and the running version with the trusted comment
    // the package is signed with.
    struct Case {
        const char* what;
        std::string manifest_version;
        std::string comment;
        std::string current_version;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"all fields match", "0.7.7", MinisignKeys::update_comment("quillane-0.7.7", "0.7.7"), "0.7.6", ""},
        {"an old package offered as a new version", "9.9.9", MinisignKeys::update_comment("quillane-0.7.7", "0.7.5"),
         "0.7.6", "the update's signature is for version 0.7.5, not 9.9.9"},
        {"the file name alone, as before", "0.7.7", "timestamp:1\tfile:quillane-0.7.7\thashed", "0.7.6",
         "the update's signature names no version"},
        {"two versions", "0.7.7", MinisignKeys::update_comment("quillane-0.7.7", "0.7.7") + "\tversion:9.9.9", "0.7.6",
         "the update's signature names no version"},
        {"same text, other build", "0.7.7+b2", MinisignKeys::update_comment("quillane-0.7.7", "0.7.7"), "0.7.6",
         "the update's signature is for version 0.7.7, not 0.7.7+b2"},
        {"not newer than the running version", "0.7.7", MinisignKeys::update_comment("quillane-0.7.7", "0.7.7"),
         "0.7.7", "the update's version 0.7.7 is not newer than the running version 0.7.7"},
        {"older than the running version", "0.7.7", MinisignKeys::update_comment("quillane-0.7.7", "0.7.7"), "1.0.0",
         "the update's version 0.7.7 is not newer than the running version 1.0.0"},
        {"another architecture", "0.7.7", MinisignKeys::update_comment("quillane-0.7.7", "0.7.7", "linux", "aarch64"),
         "0.7.6", "the update's signature is for linux/aarch64, not linux/x86_64"},
        {"another system", "0.7.7", MinisignKeys::update_comment("quillane-0.7.7", "0.7.7", "windows"), "0.7.6",
         "the update's signature is for windows/x86_64, not linux/x86_64"},
        {"no target", "0.7.7", "file:quillane-0.7.7\tversion:0.7.7", "0.7.6", "the update's signature names no target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        running.current_version = c.current_version;
        // Each case is signed afresh with its own comment, so only the comment's fields differ
        // between cases.
        const UpdateManifest m{c.manifest_version, "", std::nullopt, url, keys.sign(package_path, c.comment)};
        const auto status = verify_package(m, running, package);
        if (c.error.empty()) {
            EXPECT_TRUE(status.ok()) << status.error();
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error(), c.error);
        }
    }
}

// A field is a key followed by ":" at the start of the comment or after a tab or space, and its
// value runs to the next separator. The key must match the whole word, an empty value counts, and
// a key without a colon is absent.
TEST(MinisignText, TrustedCommentFields) {
    using minisign::trusted_comment_field;
    EXPECT_EQ(trusted_comment_field("file:a", "file"), "a");
    EXPECT_EQ(trusted_comment_field("timestamp:1\tfile:a\thashed", "file"), "a");
    EXPECT_EQ(trusted_comment_field("release file:a", "file"), "a");
    EXPECT_EQ(trusted_comment_field("file:a version:0.7.7", "version"), "0.7.7");
    EXPECT_EQ(trusted_comment_field("file:", "file"), "");
    EXPECT_EQ(trusted_comment_field("xfile:a", "file"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("files:a", "file"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("file", "file"), std::nullopt);
    EXPECT_EQ(trusted_comment_field("", "file"), std::nullopt);
    // Two fields with the same key give no value, even when the values agree.
    EXPECT_EQ(trusted_comment_field("file:a\tfile:b", "file"), std::nullopt);  // ambiguous
    EXPECT_EQ(trusted_comment_field("file:a\tfile:a", "file"), std::nullopt);
}

TEST(PackageUrl, HttpsOnlyUnlessATestBuildAllowsLoopback) {
    struct Case {
        const char* url;
        bool allowed;                // in the product
        bool allowed_with_loopback;  // in a test build
    };
    const Case cases[] = {
        {"https://updates.example/p/quillane-0.7.7", true, true},
        {"https://127.0.0.1:8443/p/quillane-0.7.7", true, true},
        {"http://updates.example/p/quillane-0.7.7", false, false},
        {"http://127.0.0.1:8080/p/quillane-0.7.7", false, true},
        {"http://localhost/p/quillane-0.7.7", false, true},
        {"http://[::1]:80/p/quillane-0.7.7", false, true},
        {"http://127.0.0.1.example/p/quillane-0.7.7", false, false},
        {"http://127.0.0.1@updates.example/p/quillane-0.7.7", false, false},
        {"http://updates.example@127.0.0.1/p/quillane-0.7.7", false, true},
        {"HTTPS://updates.example/p/quillane-0.7.7", false, false},
        // Read as libcurl, which fetches the package, reads them.
        {"http://127.0.0.1\\@updates.example/p/quillane-0.7.7", false, false},
        {"http://LOCALHOST:8080/p/quillane-0.7.7", false, true},
        {"http://localhost./p/quillane-0.7.7", false, false},
        {"http://%31%32%37.0.0.1/p/quillane-0.7.7", false, false},
        {"http://[::1/p/quillane-0.7.7", false, false},
        {"http://[::ffff:127.0.0.1]/p/quillane-0.7.7", false, false},
        {"http://127.0.0.1:99999/p/quillane-0.7.7", false, false},
        {"http://127.0.0.1:0080/p/quillane-0.7.7", false, true},
        {"http://user:pw@127.0.0.1/p/quillane-0.7.7", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_package_url(c.url, false).ok(), c.allowed) << c.url;
        EXPECT_EQ(check_package_url(c.url, true).ok(), c.allowed_with_loopback) << c.url;
    }
    // The error text is fixed; this is the one reported for plain http in the product mode.
    EXPECT_EQ(check_package_url("http://updates.example/p", false).error(), "the update's package URL is not https");
}

TEST(Updater, TheProgramFileIsResolvedWhenTheUpdaterIsMade) {
    // After an install /proc/self/exe names the replaced file, "… (deleted)":
    // the path must be the one the program started from.
    Updater updater(UpdaterSettings{}, nullptr);
    EXPECT_EQ(updater.settings().program_path, std::filesystem::read_symlink("/proc/self/exe"));
    UpdaterSettings given;
    given.program_path = "/opt/quillane/quillane";
    EXPECT_EQ(Updater(given, nullptr).settings().program_path, "/opt/quillane/quillane");
}

TEST(MinisignText, Base64IsStrict) {
    // "RWQ=" shows one padding character ending a three-character group of data.
    EXPECT_EQ(*minisign::base64_decode("RWQ="), "Ed");
    EXPECT_EQ(*minisign::base64_decode("RWRF"), "EdE");
    EXPECT_EQ(*minisign::base64_decode(""), "");
    // Each of these is refused: a group without padding, padding in the middle, data after
    // padding, a space, and a character outside the alphabet.
    for (const char* bad : {"RWQ", "RW=Q", "R===", "RWQ=RWQ=", "RW Q", "RWQ*"})
        EXPECT_FALSE(minisign::base64_decode(bad).ok()) << bad;
}

TEST(Install, ReplacesTheProgramFileAtomicallyKeepingItsMode) {
    TempDir dir;
    const auto program = dir.path() / "quillane";
    write_file(program, "old");
    std::filesystem::permissions(program, std::filesystem::perms(0750));
    ASSERT_TRUE(install_program_file(program, "new program").ok());
    EXPECT_EQ(read_file(program), "new program");
    EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0750));
    // Nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Install, ThePackageIsCheckedInItsFileBeforeTheRename) {
    TempDir dir;
    const auto program = dir.path() / "quillane";
    write_file(program, "old");
    const auto files = [&] { return std::distance(std::filesystem::directory_iterator(dir.path()), {}); };
    {
        auto staged = StagedProgram::create(program);
        ASSERT_TRUE(staged.ok()) << staged.error();
        ASSERT_TRUE((*staged)->write("new ").ok());
        ASSERT_TRUE((*staged)->write("program").ok());
        EXPECT_EQ(files(), 2);
        std::string seen;
        // The check receives every byte written so far, joined together ("new " + "program"), and
        // its error becomes the result of flush_and_check unchanged.
        auto refused = (*staged)->flush_and_check([&](std::string_view bytes) {
            seen = bytes;
            return Status(fail("bad signature"));
        });
        EXPECT_EQ(seen, "new program");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "bad signature");
    }
    // Dropped without a commit: the program is as it was and nothing is left beside it.
    EXPECT_EQ(read_file(program), "old");
    EXPECT_EQ(files(), 1);
}

TEST(Install, UnwritableFolderSendsToThePackageManager) {
    TempDir dir;
    // Root passes every permission check, so it meets a folder of sysfs instead.
    const bool root = ::geteuid() == 0;
    const auto folder = root ? std::filesystem::path("/sys") : dir.path() / "bin";
    if (!root) {
        write_file(folder / "quillane", "old");
        std::filesystem::permissions(folder, std::filesystem::perms(0555));
    }
    auto status = install_program_file(folder / "quillane", "new");
    // Permissions are restored before the ASSERT, which returns early, so the temporary directory
    // can still be removed if the assertion fails.
    if (!root) std::filesystem::permissions(folder, std::filesystem::perms(0755));
    ASSERT_FALSE(status.ok());
    // The failure is reported as advice to update through the package manager, not as a bare I/O
    // error, and the old program stays in place.
    EXPECT_NE(status.error().find("update through the package manager"), std::string::npos) << status.error();
    if (!root) {
        EXPECT_EQ(read_file(folder / "quillane"), "old");
    }
}

}  // namespace
}  // namespace quillane::framework
