/*
 * Checks the application context that build_app_context makes from a page table: product identity
 * and version, the single main window's size and flags, package and bundle data, the content
 * policy picked by the build flag, the development address, the updater and deep-link settings,
 * and the built-in window icon. A local base64 helper unpacks the updater key twice, first the key
 * file and then its key line. pixel reads single RGBA samples from the icon. The last test pins
 * which version strings parse_semver accepts.
 */
#include "context/app_context.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/url/parse.hpp>

namespace quillane::context {
// The page table the contexts here are built from; the first test keeps the returned reference and
// expects the context to hold that same address.
const PageTable& fixture_page_table();

namespace {

// Decodes standard base64 with OpenSSL's EVP_DecodeBlock, which counts padding as decoded zero
// bytes, so the buffer is sized for whole 4-character groups and the padding bytes are trimmed
// afterwards.
std::string base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // A negative length means the input held characters outside the alphabet; the caller then gets
    // an empty string, and its size checks fail.
    if (length < 0) return {};
    // E.g. an 8-character input ending in "==" decodes to 6 bytes, 2 of them from padding, which
    // leaves 4.
    out.resize(size_t(length) - size_t(text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    return out;
}

TEST(AppContext, CarriesIdentityAndTheMainWindow) {
    const auto& pages = fixture_page_table();
    auto context = build_app_context(pages);
    EXPECT_EQ(context.product_name, "Quillane");
    EXPECT_EQ(context.version, "0.7.6");
    EXPECT_EQ(context.semver, (SemVer{0, 7, 6}));
    EXPECT_EQ(context.identifier, "net.quillane.app");
    EXPECT_EQ(context.pages, &pages);
    EXPECT_EQ(context.capability, &app_pages_capability());

    ASSERT_EQ(context.windows.size(), 1u);
    const auto& main = context.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Quillane");
    EXPECT_EQ(main.width, 640);
    EXPECT_EQ(main.height, 480);
    EXPECT_EQ(main.min_width, 540);
    EXPECT_EQ(main.min_height, 420);
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.create_at_start && main.resizable && main.decorations && main.focus && main.closable);
    EXPECT_FALSE(main.center || main.always_on_top || main.skip_taskbar || main.fullscreen || main.transparent);

    EXPECT_EQ(context.package.name, "Quillane");
    EXPECT_EQ(context.package.version, context.semver);
    EXPECT_EQ(context.package.authors, "Quillane");
    EXPECT_EQ(context.package.description, "Quillane desktop client");
    EXPECT_EQ(context.package.package_name, "quillane");
    EXPECT_EQ(context.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppContext, ChoosesThePolicyByTheBuildFlag) {
    // Pins the length of both policy texts, so an edit to either one shows up here, even in the
    // build that does not use it.
    EXPECT_EQ(production_csp.size(), 192u);
    EXPECT_EQ(development_csp.size(), 264u);
    auto context = build_app_context(fixture_page_table());
    EXPECT_EQ(context.development_build, development_pages);
    // Holds in either build: the expected policy follows the same flag the context reports.
    EXPECT_EQ(context.csp, development_pages ? development_csp : production_csp);

    auto dev = boost::urls::parse_absolute_uri(context.dev_url);
    ASSERT_TRUE(dev) << context.dev_url;
    EXPECT_EQ(dev->scheme(), "http");
    EXPECT_EQ(dev->host(), "localhost");
    EXPECT_EQ(dev->port_number(), 1420);
    EXPECT_EQ(dev->path(), "/");
}

TEST(AppContext, CarriesTheServiceSettings) {
    auto context = build_app_context(fixture_page_table());
    EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"quillane"});
    ASSERT_EQ(context.updater_endpoints.size(), 1u);
    const auto& endpoint = context.updater_endpoints[0];
    // The double-brace placeholders stay literal in the endpoint; only the prefix comes from
    // default_server_url.
    EXPECT_EQ(endpoint, std::string(default_server_url) + "/api/v1/updates/{{target}}/{{arch}}/{{current_version}}");
    EXPECT_EQ(default_server_url, "https://" + std::string(default_server_host));
    EXPECT_TRUE(boost::urls::parse_uri(std::string(default_server_url)));
    EXPECT_EQ(context.updater_install_mode, "passive");

    // base64 of a minisign public key file: a comment line, then a key line
    // whose base64 holds "Ed", an 8-byte key id and a 32-byte Ed25519 key.
    ASSERT_EQ(context.updater_pubkey.size(), 152u);
    auto file = base64_decode(context.updater_pubkey);
    auto line_end = file.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_TRUE(file.starts_with("untrusted comment: "));
    ASSERT_TRUE(file.ends_with("\n"));
    // Takes the second line without its closing newline: it starts after the first newline, and
    // its length counts the bytes after that newline minus the final one. With a 100-byte file and
    // the newline at 40, it reads bytes 41 to 98.
    auto key = base64_decode(std::string_view(file).substr(line_end + 1, file.size() - line_end - 2));
    ASSERT_EQ(key.size(), 42u);
    EXPECT_EQ(key.substr(0, 2), "Ed");
}

// Row-major RGBA, four bytes per pixel: on the 32-wide icon, (16, 5) starts at byte (5 * 32 + 16)
// * 4 = 704.
std::array<int, 4> pixel(const DefaultIcon& icon, int x, int y) {
    const auto* p = &icon.rgba[size_t((y * icon.width + x) * 4)];
    return {p[0], p[1], p[2], p[3]};
}

TEST(DefaultIcon, IsTheBlueTileWithClipboardAndBadge) {
    auto context = build_app_context(fixture_page_table());
    const auto& icon = context.icon;
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // The same data pointer, so the context refers to the default icon's pixels rather than to a
    // second buffer.
    EXPECT_EQ(icon.rgba.data(), default_window_icon().rgba.data());

    using Px = std::array<int, 4>;
    const Px clear{0, 0, 0, 0}, blue{37, 99, 235, 255}, white{255, 255, 255, 255}, violet{139, 92, 246, 255};
    // Rounded corners: clear outside, partly covered on the curve.
    EXPECT_EQ(pixel(icon, 0, 0), clear);
    EXPECT_EQ(pixel(icon, 31, 31), clear);
    // An alpha strictly between 0 and 255 shows that the corner curve is blended, not cut hard.
    EXPECT_GT(pixel(icon, 1, 2)[3], 0);
    EXPECT_LT(pixel(icon, 1, 2)[3], 255);
    EXPECT_EQ(pixel(icon, 16, 0), blue);
    EXPECT_EQ(pixel(icon, 0, 16), blue);
    EXPECT_EQ(pixel(icon, 3, 28), blue);
    // The clipboard: the outline and the clip white, the board's inside blue.
    EXPECT_EQ(pixel(icon, 8, 16), white);
    EXPECT_EQ(pixel(icon, 23, 16), white);
    EXPECT_EQ(pixel(icon, 16, 25), white);
    EXPECT_EQ(pixel(icon, 16, 5), white);
    EXPECT_EQ(pixel(icon, 16, 15), blue);
    // The badge in the lower right, ringed by the tile's blue.
    EXPECT_EQ(pixel(icon, 25, 25), violet);
    EXPECT_EQ(pixel(icon, 27, 24), violet);
    EXPECT_EQ(pixel(icon, 19, 25), blue);
}

TEST(SemVer, AcceptsOnlyPlainMajorMinorPatch) {
    SemVer v;
    EXPECT_TRUE(parse_semver("0.7.6", v));
    EXPECT_EQ(v, (SemVer{0, 7, 6}));
    EXPECT_TRUE(parse_semver("10.20.30", v));
    EXPECT_EQ(v, (SemVer{10, 20, 30}));
    // Only three dot-separated decimal numbers without leading zeros pass; a prerelease or build
    // suffix, a "v" prefix, an empty part, a leading space and an eleven-digit major are all
    // refused.
    for (auto bad : {"", "0.7", "0.7.6.1", "0.7.6-beta", "0.7.6+build", "01.7.6", "0.07.6", "v0.7.6", "0..6", "0.7.",
                     " 0.7.6", "99999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad, v)) << bad;
}

}  // namespace
}  // namespace quillane::context
