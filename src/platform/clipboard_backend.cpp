/*
 * Keeps the change listeners of a clipboard backend and converts between BMP files and packed
 * bitmaps. ChangeListeners holds only weak pointers, so a subscription ends when its holder drops
 * the shared pointer it got back; notify copies the live listeners under the lock and calls them
 * after releasing it. packed_dib_pixel_offset reads the little-endian bitmap header to find where
 * the pixel rows begin, and dib_from_bmp_file and bmp_file_from_dib use it to drop or add the
 * 14-byte file header.
 */
#include "platform/clipboard_backend.hpp"

namespace quillane::platform {

std::shared_ptr<void> ChangeListeners::subscribe(std::function<void()> on_change) {
    auto listener = std::make_shared<Listener>(std::move(on_change));
    const std::lock_guard lock(mutex_);
    // Expired entries are pruned here, since notify only skips them.
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    listeners_.push_back(listener);
    return listener;
}

void ChangeListeners::notify() {
    std::vector<std::shared_ptr<Listener>> alive;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& weak : listeners_)
            if (auto listener = weak.lock()) alive.push_back(std::move(listener));
    }
    // Called outside the lock, so a listener may subscribe or drop its subscription without
    // deadlock; the strong copies keep each function alive for its call.
    for (const auto& listener : alive) (*listener)();
}

namespace {

constexpr std::size_t file_header_size = 14;
constexpr std::uint32_t bi_bitfields = 3;

std::uint32_t u32_at(std::span<const std::uint8_t> d, std::size_t at) {
    return std::uint32_t{d[at]} | std::uint32_t{d[at + 1]} << 8 | std::uint32_t{d[at + 2]} << 16 |
           std::uint32_t{d[at + 3]} << 24;
}

std::uint16_t u16_at(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool known_header_size(std::uint32_t size) {
    // BITMAPINFOHEADER and its extensions V2, V3, V4 and V5.
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

}  // namespace

std::optional<std::size_t> packed_dib_pixel_offset(std::span<const std::uint8_t> dib) {
    // 40 bytes is the smallest known header, so the reads below, up to offset 35, stay in range.
    if (dib.size() < 40) return std::nullopt;
    const std::uint32_t header_size = u32_at(dib, 0);
    if (!known_header_size(header_size) || header_size > dib.size()) return std::nullopt;
    const std::uint16_t bit_count = u16_at(dib, 14);
    const std::uint32_t compression = u32_at(dib, 16);
    const std::uint32_t colours_used = u32_at(dib, 32);

    std::uint64_t offset = header_size;
    if (header_size == 40 && compression == bi_bitfields) offset += 12;
    std::uint64_t colours = colours_used;
    // For 8 bits with colours_used 0 the table has 256 entries (1024 bytes); after a 40-byte
    // header the pixels start at 1064. Above 8 bits the count is taken as given.
    if (bit_count <= 8) {
        const std::uint64_t full = std::uint64_t{1} << bit_count;
        if (colours == 0) colours = full;
        if (colours > full) return std::nullopt;
    }
    // Computed in 64 bits so that a large colours_used cannot overflow.
    offset += colours * 4;
    if (offset > dib.size()) return std::nullopt;
    return static_cast<std::size_t>(offset);
}

std::optional<Bytes> dib_from_bmp_file(std::span<const std::uint8_t> file) {
    if (file.size() < file_header_size || file[0] != 'B' || file[1] != 'M') return std::nullopt;
    const std::span<const std::uint8_t> packed = file.subspan(file_header_size);
    const auto table_end = packed_dib_pixel_offset(packed);
    if (!table_end) return std::nullopt;
    const std::uint32_t pixels_at = u32_at(file, 10);
    // The pixels must lie after the file header, the bitmap header and the table, and inside the
    // file.
    if (pixels_at < file_header_size + *table_end || pixels_at > file.size()) return std::nullopt;

    // Writers may leave a gap between the colour table and the pixels; a
    // packed bitmap has none.
    Bytes dib(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(*table_end));
    dib.insert(dib.end(), file.begin() + pixels_at, file.end());
    return dib;
}

std::optional<Bytes> bmp_file_from_dib(std::span<const std::uint8_t> dib) {
    const auto pixels_at = packed_dib_pixel_offset(dib);
    if (!pixels_at) return std::nullopt;
    const std::uint64_t total = file_header_size + std::uint64_t{dib.size()};
    // The size field of the file header holds only 32 bits.
    if (total > UINT32_MAX) return std::nullopt;

    Bytes file(file_header_size);
    file[0] = 'B';
    file[1] = 'M';
    put_u32(file, 2, static_cast<std::uint32_t>(total));
    // A 124-byte header with no table gives a pixel offset of 14 + 124 = 138.
    put_u32(file, 10, static_cast<std::uint32_t>(file_header_size + *pixels_at));
    file.insert(file.end(), dib.begin(), dib.end());
    return file;
}

}  // namespace quillane::platform
