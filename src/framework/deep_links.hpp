#pragma once
// The deep-link service: URLs of the program's own schemes on a command line
// become the event "deep-link://new-url", whose payload is a JSON array of
// URL strings.
//
// Only a command line of exactly two entries (the program path and one more)
// is looked at; when that entry is a URL (parse_link_url) whose scheme (in any
// case) is one of the service's schemes, it becomes the current URL and the
// event carries a one-element array with it, exactly as given. Every other
// command line is ignored. The service handles the process's own command line while
// the application is built, and every second start's one (single instance).
//
// Threads: handle_arguments runs where the caller is (the main thread); the
// event's listeners run inside the emission. current() from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/result.hpp"
#include "framework/events.hpp"

namespace quillane::framework {

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// A link as browsers hand it over: an RFC 3986 URI, with or without a
// fragment, whose query and fragment may also hold the characters that
// browsers leave as they are there although RFC 3986 does not allow them
// ("[", "]", "\", "^", "`", "{", "|", "}", and "#" in the fragment). The
// result holds those percent-encoded, which reads the same once decoded;
// everything else (the scheme, the authority, the path, a malformed "%") must
// be RFC 3986. Nothing for any other text.
std::optional<boost::urls::url> parse_link_url(std::string_view text);

// The URL a command line carries for the schemes, or nothing.
std::optional<std::string> deep_link_of_arguments(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes);

// A JSON array of the URLs as strings.
std::string url_array_json(const std::vector<std::string>& urls);

class DeepLinks {
public:
    DeepLinks(std::vector<std::string> schemes, std::shared_ptr<EventSink> events);

    // True when the command line carried a URL (and the event was emitted).
    bool handle_arguments(const std::vector<std::string>& args);

    // The last URL handled; the first start's own until a second start brings one.
    std::optional<std::string> current() const;

    // "plugin:deep-link|get_current": the current URLs as a JSON array, or null.
    std::string get_current_json() const;

private:
    std::vector<std::string> schemes_;
    std::shared_ptr<EventSink> events_;
    mutable std::mutex mutex_;
    std::optional<std::string> current_;
};

}  // namespace quillane::framework
