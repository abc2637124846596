#pragma once
// The page table: every file of the pages' build output, compiled into the
// program as one Brotli stream each, and the rules by which the framework's
// page protocol answers a request from it.
//
// The table is constant data, shared by all windows and never written; every
// function here is pure and may be called from any thread. Nothing is cached:
// each serve() decompresses its file into a new buffer.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillane::context {

struct PageAsset {
    std::string_view path;                  // "/index.html", "/assets/main-XXXXXXXX.js"
    std::span<const unsigned char> brotli;  // the whole file, one Brotli stream
};

using PageHashes = std::pair<std::string_view, std::span<const std::string_view>>;

struct PageTable {
    std::span<const PageAsset> entries;               // sorted by path (byte order)
    std::span<const std::string_view> common_hashes;  // "'sha256-…'" per script file, in script path order
    std::span<const PageHashes> page_hashes;          // document path → its inline-script hashes, sorted by path
};

// The table generated from the pages' build output when the program is built
// (module quillane_page_table).
const PageTable& built_page_table();

// The entry with exactly this path ("/x"), or nullptr.
const PageAsset* find_asset(const PageTable& table, std::string_view path);

// The file's bytes; nothing when the stream is broken, truncated or followed
// by stray bytes.
std::optional<std::string> decompress(const PageAsset& asset);

// The content type of a path by its extension ("text/html" for ".html",
// "application/octet-stream" for what is not known).
std::string_view content_type_for(std::string_view path);

struct ServedPage {
    std::string path;  // the table path that answered ("/index.html" for a fall-back)
    std::string mime;  // content_type_for(path)
    std::string body;  // the decompressed bytes
    bool is_document;  // ".html": the caller sends policy_for_page() with it
};

// Answers a request path: one trailing "/" dropped, "" means "index.html";
// the path, then path + ".html", then path + "/index.html", then "/index.html"
// are looked up, and the first that exists and decompresses answers. Any path
// the table lacks therefore gets the main document; nothing only when that
// too is missing or broken.
std::optional<ServedPage> serve(const PageTable& table, std::string_view request_path);

// The hash sources of a page: the common list, then the page's own list.
std::vector<std::string_view> script_hashes(const PageTable& table, std::string_view page_path);

// The policy of a served document: `csp` with the page's hash sources added
// at the end of its "script-src" directive (unchanged when it has none).
// Beware: a browser ignores 'unsafe-inline' in a directive that holds a hash,
// so the development policy is used as it is, for pages from the development
// server.
std::string policy_for_page(std::string_view csp, const PageTable& table, std::string_view page_path);

}  // namespace quillane::context
