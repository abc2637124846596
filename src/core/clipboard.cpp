/*
 * Wraps a platform ClipboardBackend in text and image reads and writes. Every call opens a session
 * through open_clipboard, which retries a busy clipboard. The session closes when its unique_ptr
 * leaves scope. Writes encode before opening; reads copy raw bytes inside a block and decode after
 * it. Write failures come back as fixed message strings, and read failures as the failed flag of
 * Reading.
 */
#include "core/clipboard.hpp"

#include "base/text.hpp"

#include <new>
#include <thread>

namespace quillane::clipboard {
namespace {

using platform::ClipboardFormat;

std::unique_ptr<platform::ClipboardSession> open_clipboard(platform::ClipboardBackend& backend) {
    // Attempts count from 1, so open_attempts is the total number of tries and the sleep runs once
    // fewer: six tries with five 5 ms sleeps give the 25 ms bound.
    for (int attempt = 1;; ++attempt) {
        if (auto session = backend.try_open()) return session;
        if (attempt == open_attempts) return nullptr;
        std::this_thread::sleep_for(open_retry_delay);
    }
}

}  // namespace

Status set_clipboard_text(platform::ClipboardBackend& backend, std::string_view text) {
    std::optional<platform::ClipboardEntry> entry;
    // Converting a very large text can run out of memory; that is reported as
    // text_not_placed_error before the clipboard is opened.
    try {
        entry = platform::ClipboardEntry{ClipboardFormat::unicode_text, text::utf16le_from_utf8(text)};
    } catch (const std::bad_alloc&) {
        return fail(std::string(text_not_placed_error));
    }
    const auto session = open_clipboard(backend);
    if (!session) return fail(std::string(held_by_another_party_error));
    // The single entry is passed as a span of length one.
    if (!session->replace(std::span(&*entry, 1))) return fail(std::string(text_not_placed_error));
    return {};
}

std::string text_as_read_back(std::string_view text) { return text::utf8_lossy(text.substr(0, text.find('\0'))); }

Reading<std::string> read_clipboard_text(platform::ClipboardBackend& backend) {
    // This placeholder error lets the data be assigned inside the session block and examined after
    // the session has closed.
    Result<Bytes> data = fail("");
    {
        const auto session = open_clipboard(backend);
        if (!session) return {std::nullopt, true};
        const auto offered = session->offers(ClipboardFormat::unicode_text);
        if (!offered) return {std::nullopt, true};
        // The format query worked and said no text is offered, so the result is empty but not
        // failed.
        if (!*offered) return {};
        data = session->read(ClipboardFormat::unicode_text);
    }
    if (!data) return {std::nullopt, true};
    // Fewer than two bytes is not even one UTF-16 code unit, so the result is nothing, but not
    // failed.
    if (data->size() < 2) return {};
    return {text::utf8_from_utf16le(*data)};
}

std::optional<std::string> get_clipboard_text(platform::ClipboardBackend& backend) {
    return read_clipboard_text(backend).value;
}

Reading<ClipboardImage> read_clipboard_image(platform::ClipboardBackend& backend) {
    Result<Bytes> data = fail("");
    bool is_png = false;
    {
        const auto session = open_clipboard(backend);
        if (!session) return {std::nullopt, true};
        const auto png = session->offers(ClipboardFormat::png);
        if (!png) return {std::nullopt, true};
        // PNG wins when offered. A PNG that does not decode gives nothing, without falling back to
        // the bitmap.
        if (*png) {
            is_png = true;
            data = session->read(ClipboardFormat::png);
        } else {
            const auto dib = session->offers(ClipboardFormat::dib_v5);
            if (!dib) return {std::nullopt, true};
            if (!*dib) return {};
            data = session->read(ClipboardFormat::dib_v5);
        }
    }
    if (!data) return {std::nullopt, true};
    if (is_png) return {decode_png(*data)};
    constexpr std::size_t v5_header_size = 124;
    // A bitmap shorter than the version-5 header is treated as no image, not as a failed read.
    if (data->size() < v5_header_size) return {};
    return {decode_dib(*data)};
}

std::optional<ClipboardImage> get_clipboard_image(platform::ClipboardBackend& backend) {
    return read_clipboard_image(backend).value;
}

Status set_clipboard_image(platform::ClipboardBackend& backend, const ClipboardImage& image) {
    auto png = encode_png(image);
    // The bitmap is encoded only after the PNG succeeds; either failure leaves the clipboard
    // untouched.
    auto dib = png ? encode_dib_v5(image) : std::nullopt;
    if (!png || !dib) return fail(std::string(image_not_encoded_error));
    const platform::ClipboardEntry entries[] = {
        {ClipboardFormat::png, std::move(*png)},
        {ClipboardFormat::dib_v5, std::move(*dib)},
    };
    const auto session = open_clipboard(backend);
    if (!session) return fail(std::string(held_by_another_party_error));
    // The backend's own error text is appended to the generic prefix.
    if (auto placed = session->replace(entries); !placed)
        return fail(std::string(unknown_error_prefix) + placed.error());
    return {};
}

}  // namespace quillane::clipboard
