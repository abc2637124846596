// Build tool: writes the program's icon as PNG files of the hicolor theme,
// OUTDIR/hicolor/<N>x<N>/apps/quillane.png, from the same drawing as the
// window icon, so the installed icons are never out of step with it.
//
//   quillane_icon_gen OUTDIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "context/default_icon.hpp"
#include "core/image_codec.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillane_icon_gen OUTDIR\n");
        return 2;
    }
    const std::filesystem::path out_dir = argv[1];
    for (int size : {32, 64, 128, 256}) {
        const auto pixels = quillane::context::draw_window_icon(size);
        quillane::clipboard::ClipboardImage image{std::uint32_t(size), std::uint32_t(size),
                                                  quillane::clipboard::Bytes(pixels.begin(), pixels.end())};
        // Installed once and read often: the smallest file is worth the time.
        const auto png = quillane::clipboard::encode_png(image, {9, quillane::clipboard::PngFilters::adaptive});
        const std::string side = std::to_string(size);
        const auto folder = out_dir / "hicolor" / (side + "x" + side) / "apps";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        std::ofstream file(folder / "quillane.png", std::ios::binary | std::ios::trunc);
        if (!png || ec || !file.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()))) {
            std::fprintf(stderr, "quillane_icon_gen: cannot write %s\n", (folder / "quillane.png").c_str());
            return 1;
        }
    }
    return 0;
}
