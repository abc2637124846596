#include "core/clipboard.hpp"

#include "base/text.hpp"

#include <new>
#include <thread>

namespace quillane::clipboard {
namespace {

using platform::ClipboardFormat;

std::unique_ptr<platform::ClipboardSession> open_clipboard(platform::ClipboardBackend& backend) {
    for (int attempt = 1;; ++attempt) {
        if (auto session = backend.try_open()) return session;
        if (attempt == open_attempts) return nullptr;
        std::this_thread::sleep_for(open_retry_delay);
    }
}

void append_unit(Bytes& out, char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// UTF-16LE with one terminating zero unit.
Bytes utf16_from_utf8(std::string_view text) {
    const std::string valid = text::utf8_lossy(text);
    Bytes out;
    out.reserve(valid.size() * 2 + 2);
    for (std::size_t i = 0; i < valid.size();) {
        const auto b0 = static_cast<unsigned char>(valid[i]);
        const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? b0 : length == 2 ? b0 & 0x1F : length == 3 ? b0 & 0x0F : b0 & 0x07;
        for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (valid[i + k] & 0x3F);
        i += length;
        if (cp < 0x10000) {
            append_unit(out, static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            append_unit(out, static_cast<char16_t>(0xD800 + (cp >> 10)));
            append_unit(out, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    append_unit(out, 0);
    return out;
}

// Little-endian code units up to the first zero unit (an odd last byte is not
// a unit); unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::span<const std::uint8_t> bytes) {
    const std::size_t units = bytes.size() / 2;
    const auto unit_at = [&](std::size_t i) {
        return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    };
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit_at(i);
        if (u == 0) break;
        char32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit_at(i + 1) >= 0xDC00 &&
            unit_at(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((char32_t{u} - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            cp = 0xFFFD;
        }
        text::append_utf8(out, cp);
    }
    return out;
}

}  // namespace

Status set_clipboard_text(platform::ClipboardBackend& backend, std::string_view text) {
    std::optional<platform::ClipboardEntry> entry;
    try {
        entry = platform::ClipboardEntry{ClipboardFormat::unicode_text, utf16_from_utf8(text)};
    } catch (const std::bad_alloc&) {
        return fail(std::string(text_not_placed_error));
    }
    const auto session = open_clipboard(backend);
    if (!session) return fail(std::string(held_by_another_party_error));
    if (!session->replace(std::span(&*entry, 1))) return fail(std::string(text_not_placed_error));
    return {};
}

std::string text_as_read_back(std::string_view text) { return text::utf8_lossy(text.substr(0, text.find('\0'))); }

Reading<std::string> read_clipboard_text(platform::ClipboardBackend& backend) {
    Result<Bytes> data = fail("");
    {
        const auto session = open_clipboard(backend);
        if (!session) return {std::nullopt, true};
        const auto offered = session->offers(ClipboardFormat::unicode_text);
        if (!offered) return {std::nullopt, true};
        if (!*offered) return {};
        data = session->read(ClipboardFormat::unicode_text);
    }
    if (!data) return {std::nullopt, true};
    if (data->size() < 2) return {};
    return {utf8_from_utf16(*data)};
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
    if (data->size() < v5_header_size) return {};
    return {decode_dib(*data)};
}

std::optional<ClipboardImage> get_clipboard_image(platform::ClipboardBackend& backend) {
    return read_clipboard_image(backend).value;
}

Status set_clipboard_image(platform::ClipboardBackend& backend, const ClipboardImage& image) {
    auto png = encode_png(image);
    auto dib = png ? encode_dib_v5(image) : std::nullopt;
    if (!png || !dib) return fail(std::string(image_not_encoded_error));
    const platform::ClipboardEntry entries[] = {
        {ClipboardFormat::png, std::move(*png)},
        {ClipboardFormat::dib_v5, std::move(*dib)},
    };
    const auto session = open_clipboard(backend);
    if (!session) return fail(std::string(held_by_another_party_error));
    if (auto placed = session->replace(entries); !placed)
        return fail(std::string(unknown_error_prefix) + placed.error());
    return {};
}

}  // namespace quillane::clipboard
