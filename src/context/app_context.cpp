/*
 * Builds the one AppContext the framework reads at start-up, from constants only. The application
 * version is parsed into a SemVer and the lengths of the two policies and the updater key are
 * asserted, all while compiling, so a bad constant stops the build, not the start.
 * build_app_context then fills the single main window, copies the constants and picks the policy
 * by development_pages; the page table is kept by pointer only.
 */
#include "context/app_context.hpp"

namespace quillane::context {
namespace {

// A throw reached during constant evaluation fails the build, so a malformed app_version cannot
// compile: "0.7.6" gives {0, 7, 6}, while "0.07.6" or "0.7" throw.
constexpr SemVer checked_version() {
    SemVer version;
    if (!parse_semver(app_version, version)) throw "the application version is not MAJOR.MINOR.PATCH";
    return version;
}
// A constexpr variable, so checked_version runs while compiling, not at start-up.
constexpr SemVer version = checked_version();

// Any edit to either policy text fails the build here until its count is changed too.
static_assert(production_csp.size() == 192);
static_assert(development_csp.size() == 264);
// The minisign public key file is two lines of 56 and 57 bytes with their
// line ends: 113 bytes, 152 in base64.
static_assert(updater_pubkey.size() == 152, "QUILLANE_UPDATER_PUBKEY is not a base64 minisign public key");

}  // namespace

AppContext build_app_context(const PageTable& pages) {
    WindowConfig main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    main_window.title = std::string(product_name);

    // The updater endpoint keeps its {{target}}, {{arch}} and {{current_version}} placeholders as
    // literal text for the updater to fill; the policy and development_build both follow
    // development_pages.
    return AppContext{
        .product_name = std::string(product_name),
        .version = std::string(app_version),
        .semver = version,
        .identifier = std::string(app_identifier),
        .windows = {std::move(main_window)},
        .development_build = development_pages,
        .csp = std::string(development_pages ? development_csp : production_csp),
        .dev_url = std::string(development_server_url),
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"},
        .deep_link_schemes = {"quillane"},
        .updater_endpoints = {"https://" + std::string(default_server_host) +
                              "/api/v1/updates/{{target}}/{{arch}}/{{current_version}}"},
        .updater_pubkey = std::string(updater_pubkey),
        .updater_install_mode = "passive",
        .self_update = self_update,
        .package = PackageInfo{.name = std::string(product_name),
                               .version = version,
                               .authors = std::string(package_authors),
                               .description = std::string(package_description),
                               .package_name = std::string(package_name)},
        .icon = default_window_icon(),
        .capability = &app_pages_capability(),
        .pages = &pages,
    };
}

}  // namespace quillane::context
