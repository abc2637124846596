#pragma once
// The system's way of showing a web page in the user's default browser.
//
// Contract:
// - Any thread (open_url calls it on the main thread).
// - open hands one absolute URL to the desktop's opener as one value: never
//   through a shell or a command line that something parses again. It returns
//   as soon as the URL has been handed over (a process start, milliseconds)
//   and never waits for the browser.
// - Callers check the URL first (open_url admits only http and https); an
//   opener still refuses a value it cannot hand over as one URL, such as one
//   holding a zero byte or beginning with "-" (an opener's option).
// - A failure is a text saying why the URL could not be handed over. When the
//   opener itself reports later that it could not open the URL (xdg-open
//   ending with an error status: no browser, a browser that would not
//   start), on_failed gets that text, once, on a thread of the opener's.
//   What the browser does afterwards is not reported.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillane::platform {

using OpenFailed = std::function<void(std::string error)>;

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual Status open(std::string_view url, OpenFailed on_failed = {}) = 0;
};

}  // namespace quillane::platform
