/*
 * Checks the capability table that decides which plugin commands a window may call. It covers the
 * sorted list of granted keys, the single app-pages capability for the main, popup and history
 * windows, and decide_plugin_call, which allows a call only when the window label, the local-page
 * flag and the exact key all match. It also checks the error texts for commands that nothing
 * handles, and plugin_area, which cuts the area name out of a key.
 */
#include "context/capability.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillane::context {
namespace {

// The window labels the capability grants to, in the order it lists them.
const std::vector<std::string_view> labels = {"main", "popup", "history"};

TEST(CapabilityTable, HoldsTheGrantedAreasInByteOrder) {
    auto keys = granted_keys();
    ASSERT_EQ(keys.size(), 124u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // On a sorted list, no equal neighbours means no duplicates at all.
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

    // Commands per area: the nine core areas' default sets, the window and
    // webview extras, and the default sets of five services.
    std::map<std::string_view, int> per_area;
    for (auto key : keys) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // Counts the keys per area; the expected counts below add up to 124, so every key belongs
        // to one of these fourteen areas.
        ++per_area[plugin_area(key)];
    }
    const std::map<std::string_view, int> expected = {
        {"app", 8},   {"autostart", 3},     {"deep-link", 1}, {"event", 4},   {"image", 5},
        {"menu", 22}, {"notification", 16}, {"path", 8},      {"process", 2}, {"resources", 1},
        {"tray", 12}, {"updater", 4},       {"webview", 5},   {"window", 33},
    };
    EXPECT_EQ(per_area, expected);

    // The framework's own version query sits between these two.
    auto at = std::find(keys.begin(), keys.end(), "plugin:app|toolkit_version");
    ASSERT_NE(at, keys.end());
    EXPECT_EQ(at[-1], "plugin:app|supports_multiple_windows");
    EXPECT_EQ(at[1], "plugin:app|version");

    const auto& capability = app_pages_capability();
    EXPECT_EQ(capability.identifier, "app-pages");
    EXPECT_TRUE(capability.local_pages_only);
    EXPECT_TRUE(std::equal(capability.windows.begin(), capability.windows.end(), labels.begin(), labels.end()));
    // The capability's granted list shares its storage with granted_keys(), so the two cannot
    // differ.
    EXPECT_EQ(capability.granted.data(), keys.data());
}

TEST(CapabilityTable, EveryKeyIsGrantedToTheThreeWindowsOnLocalPagesOnly) {
    for (auto key : granted_keys()) {
        for (auto label : labels) {
            // A grant depends on the page being local: the same label and key from a non-local
            // page are refused, with the ACL text naming the key.
            EXPECT_TRUE(decide_plugin_call(label, true, key).allowed) << label << " " << key;
            auto remote = decide_plugin_call(label, false, key);
            EXPECT_FALSE(remote.allowed) << label << " " << key;
            EXPECT_EQ(remote.refusal, "Command " + std::string(key) + " not allowed by ACL");
        }
        // Labels must match exactly: another case, a trailing space, an empty label or an unknown
        // window gets nothing.
        for (auto other : {"settings", "Main", "popup ", ""}) {
            EXPECT_FALSE(decide_plugin_call(other, true, key).allowed) << other << " " << key;
        }
    }
}

struct CallCase {
    std::string label;
    bool local;
    std::string command;
    bool allowed;
};

class PluginCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(PluginCall, IsDecidedByLabelPageAndKey) {
    const auto& c = GetParam();
    auto decision = decide_plugin_call(c.label, c.local, c.command);
    EXPECT_EQ(decision.allowed, c.allowed);
    // A refusal always carries the ACL text, and an allowed call carries an empty one.
    EXPECT_EQ(decision.refusal, c.allowed ? "" : "Command " + c.command + " not allowed by ACL");
}

// Keys match byte for byte, with no trimming, no case folding and no other separator. The last
// case is 20 bytes, the valid key followed by a NUL and "x", so a comparison that stopped at the
// NUL would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginCall,
    ::testing::Values(
        // What the pages use.
        CallCase{"popup", true, "plugin:window|hide", true}, CallCase{"history", true, "plugin:window|hide", true},
        CallCase{"popup", true, "plugin:window|start_dragging", true},
        CallCase{"main", true, "plugin:app|version", true}, CallCase{"main", true, "plugin:updater|check", true},
        CallCase{"main", true, "plugin:updater|download_and_install", true},
        CallCase{"main", true, "plugin:process|restart", true}, CallCase{"history", true, "plugin:event|listen", true},
        CallCase{"popup", true, "plugin:event|unlisten", true},
        // Window commands outside the grant, from any page.
        CallCase{"main", true, "plugin:window|set_title", false},
        CallCase{"popup", true, "plugin:window|set_title", false},
        CallCase{"history", true, "plugin:window|set_size", false},
        CallCase{"main", true, "plugin:window|set_always_on_top", false},
        // Nothing of the global-shortcut service.
        CallCase{"main", true, "plugin:global-shortcut|register", false},
        CallCase{"popup", true, "plugin:global-shortcut|unregister", false},
        CallCase{"history", true, "plugin:global-shortcut|unregister_all", false},
        CallCase{"main", true, "plugin:global-shortcut|is_registered", false},
        // A window created under another label, a page from elsewhere.
        CallCase{"editor", true, "plugin:event|listen", false}, CallCase{"main", false, "plugin:window|hide", false},
        // Names that only look like a key.
        CallCase{"main", true, "plugin:window|hide ", false}, CallCase{"main", true, "Plugin:window|hide", false},
        CallCase{"main", true, "plugin:window/hide", false}, CallCase{"main", true, "plugin:window", false},
        CallCase{"main", true, "window|hide", false}, CallCase{"main", true, "plugin:nothing|here", false},
        CallCase{"main", true, std::string("plugin:window|hide\0x", 20), false}));

// The command's area picks the text. The window and app areas appear among the handled keys, so
// their unknown commands get "Command … not found". Menu and deep-link do not appear, so the whole
// plugin is reported missing.
TEST(UnhandledCall, NamesTheCommandWhenItsAreaIsHandledElseTheArea) {
    const std::vector<std::string_view> handled = {
        "plugin:app|version",     "plugin:event|listen",          "plugin:event|unlisten",
        "plugin:process|restart", "plugin:updater|check",         "plugin:updater|download_and_install",
        "plugin:window|hide",     "plugin:window|start_dragging",
    };
    EXPECT_EQ(unhandled_call_text("plugin:window|close", handled), "Command plugin:window|close not found");
    EXPECT_EQ(unhandled_call_text("plugin:app|name", handled), "Command plugin:app|name not found");
    EXPECT_EQ(unhandled_call_text("plugin:menu|new", handled), "plugin menu not found");
    EXPECT_EQ(unhandled_call_text("plugin:deep-link|get_current", handled), "plugin deep-link not found");
    EXPECT_EQ(command_not_found("plugin:tray|new"), "Command plugin:tray|new not found");
    EXPECT_EQ(plugin_not_found("tray"), "plugin tray not found");
}

TEST(PluginArea, IsTheTextBetweenPrefixAndBar) {
    EXPECT_EQ(plugin_area("plugin:window|hide"), "window");
    EXPECT_EQ(plugin_area("plugin:deep-link|get_current"), "deep-link");
    // An empty area between prefix and bar, a key with no bar, and a text without the prefix all
    // give an empty area.
    EXPECT_EQ(plugin_area("plugin:|x"), "");
    EXPECT_EQ(plugin_area("plugin:window"), "");
    EXPECT_EQ(plugin_area("get_status"), "");
}

}  // namespace
}  // namespace quillane::context
