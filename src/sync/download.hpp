#pragma once
// Fetching a received image item and writing it into the clipboard.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_state.hpp"
#include "core/clip_item.hpp"
#include "framework/app.hpp"

namespace quillane::sync {

// Downloads, decodes (one image at a time across all downloads), stores the
// pixel digest as the echo marker, writes the clipboard, and in every case
// records and announces the item as received.
boost::asio::awaitable<void> download_image(framework::AppHandle app, state::ClipItem item, std::string server_url,
                                            std::string device_token, std::string id, state::StateHandle state);

// Downloads decode and write their images one at a time: the others wait.
namespace testing {
int image_decodes_waiting();
}

// Spawns download_image as a detached task on the app's runtime.
void spawn_download(framework::AppHandle app, state::ClipItem item, std::string server_url, std::string device_token,
                    state::StateHandle state);

}  // namespace quillane::sync
