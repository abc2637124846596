// Cost of one clipboard-watcher turn (the work after its 800 ms sleep) when
// nothing changed: a text on the clipboard, and a 3840 x 2160 image. The
// image case runs twice: with the backend's change counter (what the watcher
// uses to skip an unchanged image) and without one (every turn reads the PNG,
// decodes it and hashes the pixels, as on a platform without a counter).
// Run the optimised build: build/release/bench/watcher_turn_bench [turns]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/app_state.hpp"
#include "core/clipboard.hpp"
#include "fake_clipboard.hpp"
#include "framework/app.hpp"
#include "framework/events.hpp"
#include "framework/runtime.hpp"
#include "framework/text_queue.hpp"
#include "sync/watcher.hpp"

namespace {

using namespace quillane;
using clock_type = std::chrono::steady_clock;

// Window-like flat areas with a noisy photograph in one corner, so the PNG is
// neither trivial nor incompressible.
clipboard::ClipboardImage screenshot_like(std::uint32_t width, std::uint32_t height) {
    clipboard::ClipboardImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::mt19937 random(7);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.bytes[(std::size_t{y} * width + x) * 4];
            const bool photo = x < width / 3 && y < height / 3;
            const std::uint8_t base = static_cast<std::uint8_t>(((x / 64) ^ (y / 48)) * 37);
            p[0] = photo ? static_cast<std::uint8_t>(random()) : base;
            p[1] = photo ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(base + 80);
            p[2] = photo ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(255 - base);
            p[3] = 255;
        }
    }
    return image;
}

struct Figures {
    double mean_ms;
    double p50_ms;
    double max_ms;
};

// Runs `turns` watcher turns on an unchanged clipboard and times each.
Figures time_turns(const std::shared_ptr<fakes::FakeClipboard>& clipboard, int turns) {
    auto app = std::make_shared<framework::App>();
    app->events = std::make_shared<framework::NullEventSink>();
    app->clipboard = clipboard;
    auto state = state::make_state();
    boost::asio::io_context context;
    auto queue = framework::outgoing_queue(context.get_executor());
    sync::WatcherSettings settings;
    settings.ping_every = 0;  // no keep-alive in the queue: anything there is a push
    sync::WatcherMemory memory = sync::watcher_baseline(*clipboard);

    std::vector<double> samples;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < turns; ++i) {
                const auto start = clock_type::now();
                co_await sync::watcher_turn(app, state, queue.sender, memory, settings);
                samples.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            }
        },
        boost::asio::detached);
    context.run();
    // A turn that pushed something would not be an unchanged turn.
    if (queue.receiver.try_receive()) std::fprintf(stderr, "warning: a turn pushed something\n");

    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) sum += s;
    return {sum / samples.size(), samples[samples.size() / 2], samples.back()};
}

void print(const char* label, const Figures& f) {
    std::printf("%-44s mean %10.1f us   median %10.1f us   max %10.1f us\n", label, f.mean_ms * 1000, f.p50_ms * 1000,
                f.max_ms * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::printf("watcher turns on an unchanged clipboard, %d turns each\n", turns);

    auto text_clipboard = std::make_shared<fakes::FakeClipboard>();
    (void)clipboard::set_clipboard_text(*text_clipboard, std::string(2000, 'x') + " unchanged text");
    print("text", time_turns(text_clipboard, turns * 50));

    const auto image = screenshot_like(3840, 2160);
    auto image_clipboard = std::make_shared<fakes::FakeClipboard>();
    if (!clipboard::set_clipboard_image(*image_clipboard, image)) {
        std::fprintf(stderr, "could not place the image\n");
        return 1;
    }
    print("3840x2160 image, with change counter", time_turns(image_clipboard, turns));
    image_clipboard->drop_change_counter();
    print("3840x2160 image, no counter (decode + hash)", time_turns(image_clipboard, turns));
    return 0;
}
