#pragma once
// The program's only way to read and write the system clipboard. Writes
// return an error text, reads give nothing on any failure, so that callers
// (the watcher, the session, the image download, the manual push, the
// commands) never handle clipboard errors of their own. Nothing is logged.
//
// Threads: any, several at once; none of these touches AppState, so call them
// without holding its lock. Each call blocks its thread for the clipboard
// work, including up to 25 ms of retries while another party holds the
// clipboard (six attempts, 5 ms apart). Every call closes the clipboard
// before it returns. Decoding and encoding happen while the clipboard is
// closed, so other programs are never kept waiting for them.

#include "base/result.hpp"
#include "core/image_codec.hpp"
#include "platform/clipboard_backend.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillane::clipboard {

inline constexpr int open_attempts = 6;
inline constexpr auto open_retry_delay = std::chrono::milliseconds{5};

inline constexpr std::string_view held_by_another_party_error =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view unknown_error_prefix = "Unknown error while interacting with the clipboard: ";
inline constexpr std::string_view text_not_placed_error =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
inline constexpr std::string_view image_not_encoded_error =
    "Unknown error while interacting with the clipboard: Could not encode the image";

// Replaces the clipboard's content by the text (UTF-8; invalid sequences
// become U+FFFD) as Unicode text with its terminating zero unit. Errors:
// held_by_another_party_error, text_not_placed_error.
Status set_clipboard_text(platform::ClipboardBackend& backend, std::string_view text);

// What get_clipboard_text gives back after set_clipboard_text (text): the
// text up to its first zero character, invalid UTF-8 replaced. Whoever has to
// recognise its own write when it is read back compares with this.
std::string text_as_read_back(std::string_view text);

// The clipboard's Unicode text as UTF-8, up to its first zero character (so
// possibly empty); unpaired surrogates become U+FFFD. Nothing when the
// clipboard cannot be opened, holds no text, or the text data is shorter than
// one code unit.
std::optional<std::string> get_clipboard_text(platform::ClipboardBackend& backend);

// The clipboard's image: its "PNG" format when offered (damaged or unreadable
// PNG data gives nothing; the bitmap is then not tried), else its version-5
// bitmap (data shorter than the 124-byte header gives nothing). Nothing when
// the clipboard cannot be opened or holds neither format.
std::optional<ClipboardImage> get_clipboard_image(platform::ClipboardBackend& backend);

// The same reads, telling a failed read from a clipboard that holds nothing
// of the kind, for a caller that remembers what it found (the watcher):
// failed when the clipboard could not be opened or asked for its formats, or
// the data of an offered format could not be read, which says nothing of the
// content. Otherwise value is what get_clipboard_text / get_clipboard_image
// give, nothing included (no such format, or data that does not decode).
template <class T>
struct Reading {
    std::optional<T> value;
    bool failed = false;
};
Reading<std::string> read_clipboard_text(platform::ClipboardBackend& backend);
Reading<ClipboardImage> read_clipboard_image(platform::ClipboardBackend& backend);

// Replaces the clipboard's content by the image in both image formats, in one
// step: the PNG file first, then the 32-bit bitmap with alpha
// (encode_dib_v5). Reading it back gives the same RGBA bytes, so
// pixel_digest(image) is what the watcher will compute. Errors:
// held_by_another_party_error, image_not_encoded_error, or
// unknown_error_prefix followed by the backend's own text. Both encodings
// are made before the clipboard is opened, so a failed encoding leaves the
// clipboard as it was.
Status set_clipboard_image(platform::ClipboardBackend& backend, const ClipboardImage& image);

// encode_png (image_codec.hpp) is the fourth routine of this module.

}  // namespace quillane::clipboard
