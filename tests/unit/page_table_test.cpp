/*
 * Checks the page table code, with hashes recomputed here through OpenSSL and streams compressed
 * here through Brotli. The fixture table and the built table must each match their folder file for
 * file and byte for byte. find_asset must match paths exactly, and serve must fall back to a
 * folder's index and then to "/index.html". decompress must reject bad streams, content types must
 * follow the extension, and each page's script hashes must be inserted into the CSP's script-src.
 * Hand-made tables cover the failure paths.
 */
#include "context/page_table.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "context/app_context.hpp"
#include "temp_dir.hpp"

namespace quillane::context {
// The table generated from src/context/fixture_dist for these tests.
const PageTable& fixture_page_table();

namespace {

namespace fs = std::filesystem;
using quillane::testing::read_file;

// Build-supplied folders; expect_table_is_folder reads their files back to compare against the
// tables.
const fs::path fixture_folder = QUILLANE_FIXTURE_DIST;
const fs::path built_folder = QUILLANE_PAGE_TABLE_FOLDER;

// Builds a CSP hash source: SHA-256 of the bytes, standard Base64, wrapped in 'sha256-…'. The 32
// digest bytes give 44 Base64 characters (ceil(32/3)·4), so the result has 8 + 44 + 1 = 53
// characters.
std::string hash_source_of(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // 64 bytes hold the 44 characters plus the NUL that EVP_EncodeBlock writes; the returned
    // length excludes that NUL.
    unsigned char base64[64] = {};
    int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), size_t(length)) + "'";
}

// Lists every regular file as a "/"-rooted path with forward slashes, sorted byte-wise; folders
// are left out. The vector comparison therefore also requires the table's entries to be in this
// order.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> paths;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        if (item.is_regular_file()) paths.push_back("/" + item.path().lexically_relative(folder).generic_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Compresses text at quality 5 with the default window. The buffer is the encoder's worst case
// plus slack; size comes back as the bytes written, which resize keeps. A failure is recorded
// without stopping the test.
std::vector<unsigned char> brotli(std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// The table holds exactly the files of its folder, byte for byte, and one
// hash source per script, computed here over the folder's files.
void expect_table_is_folder(const PageTable& table, const fs::path& folder) {
    auto files = files_below(folder);
    std::vector<std::string> paths;
    for (const auto& entry : table.entries) paths.emplace_back(entry.path);
    // Any extra, missing or misordered entry stops the check before anything is decompressed.
    ASSERT_EQ(paths, files);

    std::vector<std::string> expected_hashes, expected_pages;
    for (const auto& entry : table.entries) {
        auto body = decompress(entry);
        ASSERT_TRUE(body) << entry.path;
        // substr(1) drops the leading "/", because joining an absolute path with operator/ would
        // replace the folder instead of going below it.
        EXPECT_EQ(*body, read_file(folder / std::string(entry.path.substr(1)))) << entry.path;
        // One expected hash per .js file, in table order, taken over the decompressed body.
        if (entry.path.ends_with(".js")) expected_hashes.push_back(hash_source_of(*body));
        if (entry.path.ends_with(".html")) expected_pages.emplace_back(entry.path);
    }
    // common_hashes holds string_views, so they are copied to strings to compare with the expected
    // vector.
    EXPECT_EQ(std::vector<std::string>(table.common_hashes.begin(), table.common_hashes.end()), expected_hashes);

    std::vector<std::string> pages;
    // Every HTML page has a page_hashes entry, in table order, with no hashes of its own; all
    // script hashes sit in the common list.
    for (const auto& [page, hashes] : table.page_hashes) {
        pages.emplace_back(page);
        EXPECT_TRUE(hashes.empty()) << page;
    }
    EXPECT_EQ(pages, expected_pages);
}

TEST(FixtureTable, HoldsTheFixtureFilesAndTheirScriptHashes) {
    const auto& table = fixture_page_table();
    EXPECT_EQ(table.entries.size(), 6u);
    expect_table_is_folder(table, fixture_folder);
    ASSERT_EQ(table.common_hashes.size(), 1u);
    EXPECT_EQ(table.common_hashes[0], hash_source_of(read_file(fixture_folder / "assets/fixture-C4mRq7Za.js")));
    EXPECT_TRUE(table.common_hashes[0].starts_with("'sha256-"));
    // 8 for "'sha256-", 44 Base64 characters, 1 closing quote.
    EXPECT_EQ(table.common_hashes[0].size(), 8 + 44 + 1u);
}

TEST(BuiltTable, IsExactlyItsBuildOutput) { expect_table_is_folder(built_page_table(), built_folder); }

// Every absolute path named by src or href in an HTML entry, or by url(...) in a CSS entry, must
// be in the built table. References not starting with "/" do not match the patterns and go
// unchecked.
TEST(BuiltTable, HoldsEveryFileTheDocumentsAndStylesheetsName) {
    const auto& table = built_page_table();
    // The capture runs from "/" to the closing quote, so href="/assets/x.css" yields
    // "/assets/x.css".
    const std::regex document_reference(R"re((?:src|href)="(/[^"]+)")re");
    // The quote is optional and of either kind, and the capture stops at a quote or ")", so
    // url('/assets/f.woff2') yields "/assets/f.woff2".
    const std::regex stylesheet_reference(R"re(url\(["']?(/[^"')]+)["']?\))re");
    int documents = 0;
    for (const auto& entry : table.entries) {
        const bool document = entry.path.ends_with(".html");
        if (!document && !entry.path.ends_with(".css")) continue;
        documents += document;
        // A body that fails to decompress is scanned as empty text; IsExactlyItsBuildOutput is the
        // test that fails on it.
        auto text = decompress(entry).value_or("");
        const auto& pattern = document ? document_reference : stylesheet_reference;
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
            EXPECT_NE(find_asset(table, (*it)[1].str()), nullptr) << entry.path << " names " << (*it)[1];
    }
    EXPECT_EQ(documents, 3);
    for (auto page : {"/index.html", "/popup.html", "/history.html"}) EXPECT_NE(find_asset(table, page), nullptr);
}

// Only the exact path matches: no case folding, no trailing blank or slash, no added leading "/",
// and a folder such as "/assets" is not an entry. The result is the entry's own address.
TEST(FindAsset, FindsEveryEntryAndNothingElse) {
    const auto& table = fixture_page_table();
    for (const auto& entry : table.entries) EXPECT_EQ(find_asset(table, entry.path), &entry);
    for (auto missing :
         {"", "/", "index.html", "/index.htm", "/index.html ", "/INDEX.HTML", "/assets", "/assets/", "/zzz", "/a"})
        EXPECT_EQ(find_asset(table, missing), nullptr) << missing;
}

struct ServeCase {
    std::string request;
    std::string path;
    std::string mime;
};

class ServeFixture : public ::testing::TestWithParam<ServeCase> {};

// The answer's path, type and decompressed body must match the file on disk, and is_document must
// hold exactly for text/html answers.
TEST_P(ServeFixture, AnswersWithTheFileOrTheMainDocument) {
    const auto& c = GetParam();
    auto page = serve(fixture_page_table(), c.request);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->path, c.path);
    EXPECT_EQ(page->mime, c.mime);
    EXPECT_EQ(page->is_document, c.mime == "text/html");
    EXPECT_EQ(page->body, read_file(fixture_folder / c.path.substr(1)));
}

// A request resolves to its own entry, or to the same name with ".html" after one trailing "/" is
// dropped, otherwise to "/index.html". For example, "/popup/" gives "/popup.html", and "history"
// without a leading slash gives "/history.html".
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeFixture,
    ::testing::Values(
        ServeCase{"/index.html", "/index.html", "text/html"}, ServeCase{"/index", "/index.html", "text/html"},
        ServeCase{"/", "/index.html", "text/html"}, ServeCase{"", "/index.html", "text/html"},
        ServeCase{"/index.html/", "/index.html", "text/html"}, ServeCase{"/popup", "/popup.html", "text/html"},
        ServeCase{"/popup/", "/popup.html", "text/html"}, ServeCase{"/history.html", "/history.html", "text/html"},
        ServeCase{"history", "/history.html", "text/html"},
        ServeCase{"/assets/fixture-C4mRq7Za.js", "/assets/fixture-C4mRq7Za.js", "text/javascript"},
        ServeCase{"/assets/styles-D0pLx2Nw.css", "/assets/styles-D0pLx2Nw.css", "text/css"},
        ServeCase{"/assets/inter-latin-wght-normal-B8kTq3Yv.woff2", "/assets/inter-latin-wght-normal-B8kTq3Yv.woff2",
                  "font/woff2"},
        // Whatever the table lacks gets the main document.
        ServeCase{"/assets/main-XXXXXXXX.js", "/index.html", "text/html"},
        ServeCase{"/assets/", "/index.html", "text/html"}, ServeCase{"/no/such/page", "/index.html", "text/html"},
        ServeCase{"//", "/index.html", "text/html"}, ServeCase{"/../index.html", "/index.html", "text/html"}));

// Tables made here: streams of our own, broken ones among them.
struct HandTable {
    // Valid streams of short texts, made with brotli() above.
    std::vector<unsigned char> index = brotli("<main>"), nested = brotli("<nested>"), script = brotli("run()");
    // A hand-written byte sequence that decompress rejects, as the Decompress test checks.
    std::vector<unsigned char> broken{0x1b, 0x03, 0x00, 0xf8, 0x25, 0x00, 0x42, 0x42};
    // The index stream without its last byte, so it ends early.
    std::vector<unsigned char> truncated{index.begin(), index.end() - 1};
    // The script stream with one zero byte after its end; decompress must reject bytes past the
    // end of the stream.
    std::vector<unsigned char> trailing = [this] {
        auto bytes = script;
        bytes.push_back(0);
        return bytes;
    }();
};

// With no "/a" or "/a.html" entry, "/a" resolves to "/a/index.html". The entries are given sorted
// by path, as in generated tables.
TEST(ServeHandMade, FallsBackToAFoldersIndexThenTheMainDocument) {
    HandTable t;
    const PageAsset entries[] = {
        {"/a/index.html", t.nested}, {"/broken.js", t.broken}, {"/index.html", t.index}, {"/run.js", t.script}};
    // Aggregate order: entries, common hashes, page hashes, the last two left empty.
    const PageTable table{entries, {}, {}};
    EXPECT_EQ(serve(table, "/a")->body, "<nested>");
    EXPECT_EQ(serve(table, "/a/")->path, "/a/index.html");
    EXPECT_EQ(serve(table, "/run.js")->body, "run()");
    // A broken stream counts as a miss.
    EXPECT_EQ(serve(table, "/broken.js")->path, "/index.html");
}

// serve answers nothing when "/index.html" is missing or truncated, and on an empty table. A
// request that hits an existing entry through ".html", such as "/popup", still succeeds.
TEST(ServeHandMade, AnswersNothingWithoutAUsableMainDocument) {
    HandTable t;
    const PageAsset without_index[] = {{"/popup.html", t.index}, {"/run.js", t.script}};
    EXPECT_FALSE(serve(PageTable{without_index, {}, {}}, "/"));
    EXPECT_FALSE(serve(PageTable{without_index, {}, {}}, "/missing.js"));
    EXPECT_TRUE(serve(PageTable{without_index, {}, {}}, "/popup"));

    const PageAsset broken_index[] = {{"/index.html", t.truncated}};
    EXPECT_FALSE(serve(PageTable{broken_index, {}, {}}, "/index.html"));
    EXPECT_FALSE(serve(PageTable{{}, {}, {}}, "/"));
}

// A value comes back only for a complete stream with nothing after it; foreign bytes, truncation,
// trailing bytes and an empty stream all give nothing.
TEST(Decompress, YieldsNothingForABrokenStream) {
    HandTable t;
    EXPECT_EQ(decompress(PageAsset{"/x", t.script}), "run()");
    EXPECT_FALSE(decompress(PageAsset{"/x", t.broken}));
    EXPECT_FALSE(decompress(PageAsset{"/x", t.truncated}));
    EXPECT_FALSE(decompress(PageAsset{"/x", t.trailing}));
    EXPECT_FALSE(decompress(PageAsset{"/x", {}}));
}

// Builds just over 1,000,000 bytes of values i·7919 mod 100003 (i = 13 gives 2944). The
// decompressed result must equal all of it, not only a first buffer's worth.
TEST(Decompress, ReturnsLargeFilesWhole) {
    std::string big;
    for (int i = 0; big.size() < 1'000'000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
    auto stream = brotli(big);
    EXPECT_EQ(decompress(PageAsset{"/big.js", stream}), big);
}

// The type follows the last segment's extension, ignoring case ("/logo.PNG"). A dot in a folder
// name, a bare word like "/html", or an unknown extension gives application/octet-stream.
TEST(ContentType, FollowsTheExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/main-BpV52tMP.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/styles-BJu20dhN.css"), "text/css");
    EXPECT_EQ(content_type_for("/assets/inter-latin-wght-normal-Dx4kXJAl.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/icon.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/logo.PNG"), "image/png");
    EXPECT_EQ(content_type_for("/data.bin"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/assets.js/readme"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/html"), "application/octet-stream");
}

// A hand-made table holding only hashes: two common ones, none of its own for "/index.html", and
// one for "/popup.html".
const std::string_view common[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
const std::string_view popup_own[] = {"'sha256-CCCC'"};
const PageHashes pages[] = {{"/index.html", {}}, {"/popup.html", popup_own}};
const PageTable hashed{{}, common, pages};

// The common list comes first, then the page's own hashes; a page with no entry gets only the
// common list.
TEST(ScriptHashes, AreTheCommonListThenThePagesOwn) {
    using List = std::vector<std::string_view>;
    EXPECT_EQ(script_hashes(hashed, "/index.html"), (List{"'sha256-AAAA'", "'sha256-BBBB'"}));
    EXPECT_EQ(script_hashes(hashed, "/popup.html"), (List{"'sha256-AAAA'", "'sha256-BBBB'", "'sha256-CCCC'"}));
    EXPECT_EQ(script_hashes(hashed, "/other.html"), (List{"'sha256-AAAA'", "'sha256-BBBB'"}));
}

// The page's hashes are appended, one blank apart, after the last non-blank of the script-src
// value. The directive name matches without regard to case ("Script-Src"), and trailing blanks are
// kept after the inserted hashes.
TEST(PolicyForPage, AddsTheHashesToScriptSrc) {
    // The whole production policy is matched exactly, so this also pins the text of
    // production_csp; only script-src changes.
    EXPECT_EQ(policy_for_page(production_csp, hashed, "/popup.html"),
              "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; font-src 'self' data:; "
              "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'sha256-CCCC'; "
              "connect-src 'self' ipc: http://ipc.localhost");
    EXPECT_EQ(policy_for_page("default-src 'self'; Script-Src 'self'  ", hashed, "/index.html"),
              "default-src 'self'; Script-Src 'self' 'sha256-AAAA' 'sha256-BBBB'  ");
    // "script-src-elem" is another directive; without "script-src" nothing changes.
    EXPECT_EQ(policy_for_page("default-src 'self'; script-src-elem 'self'", hashed, "/index.html"),
              "default-src 'self'; script-src-elem 'self'");
    // A table without hashes leaves the policy unchanged.
    EXPECT_EQ(policy_for_page(production_csp, PageTable{}, "/index.html"), production_csp);

    const auto& fixture = fixture_page_table();
    auto policy = policy_for_page(production_csp, fixture, "/index.html");
    // The fixture's single common hash follows "'self'" directly and is closed by ";", since
    // script-src is not the last directive in production_csp.
    EXPECT_NE(policy.find("script-src 'self' " + std::string(fixture.common_hashes[0]) + ";"), std::string::npos);
}

}  // namespace
}  // namespace quillane::context
