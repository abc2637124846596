/*
 * Finds, decompresses and types the compiled-in page files, and builds each document's
 * content-security policy. serve normalises the request path and tries its candidates through
 * find_asset, a binary search on the sorted entries. Each hit is decoded by a fresh Brotli decoder
 * and labelled with content_type_for. policy_for_page collects script_hashes from the same table
 * and adds them to the script-src directive. Each call allocates its own decoder and output, and
 * the only data shared between calls is the read-only table.
 */
#include "context/page_table.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace quillane::context {
namespace {

// The last candidate serve tries for every request.
constexpr std::string_view main_document = "/index.html";

// This test is case-sensitive, unlike content_type_for: "/A.HTML" gets "text/html" but is not
// treated as a document.
bool is_document(std::string_view path) { return path.ends_with(".html"); }

// Lets the unique_ptr in decompress destroy the decoder on every return path.
struct DecoderFree {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// ASCII case-insensitive, as CSP directive names are.
bool same_name(std::string_view a, std::string_view b) {
    // Only ASCII letters are folded; every other byte is compared as it is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_csp_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

const PageAsset* find_asset(const PageTable& table, std::string_view path) {
    // This needs entries sorted by the same byte order that the comparator uses.
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                               [](const PageAsset& asset, std::string_view p) { return asset.path < p; });
    // lower_bound returns the first entry not less than path, so an exact match is still required.
    if (it == table.entries.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::string> decompress(const PageAsset& asset) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;
    const uint8_t* next_in = asset.brotli.data();
    size_t available_in = asset.brotli.size();
    std::string out;
    // A 64 KiB output window that is reused on each turn; the stream may produce any number of
    // chunks.
    std::array<uint8_t, 64 * 1024> chunk;
    for (;;) {
        uint8_t* next_out = chunk.data();
        size_t available_out = chunk.size();
        auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is checked, so the output of the last call is kept.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not one stream.
            if (available_in != 0) return std::nullopt;
            return out;
        // Loops again with an empty chunk.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
        // The whole input was handed over at once, so asking for more means the stream ends early.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // all input given: truncated
        case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".woff2", "font/woff2"},     {".woff", "font/woff"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},         {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},      {".ico", "image/x-icon"},
        {".json", "application/json"}, {".map", "application/json"}, {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The extension starts at the last dot of the last segment: "/assets/main.min.js" gives ".js",
    // while "/v1.2/readme" has no dot in "readme" and gives "application/octet-stream".
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        for (auto [extension, type] : types) {
            // The whole suffix is compared without regard to case, so ".JPG" matches and the order
            // of the table does not matter.
            if (same_name(name.substr(dot), extension)) return type;
        }
    }
    return "application/octet-stream";
}

std::optional<ServedPage> serve(const PageTable& table, std::string_view request_path) {
    std::string path(request_path);
    // "/docs/" becomes "/docs", "/" and "" become "/index.html", and "about" becomes "/about".
    // Only one trailing slash is removed.
    if (path.ends_with('/')) path.pop_back();
    if (path.empty()) path = "index.html";
    if (!path.starts_with('/')) path.insert(0, 1, '/');

    // For "/about", the candidates tried are "/about", "/about.html", "/about/index.html" and then
    // "/index.html".
    const std::string candidates[] = {path, path + ".html", path + "/index.html", std::string(main_document)};
    for (const auto& candidate : candidates) {
        const PageAsset* asset = find_asset(table, candidate);
        if (!asset) continue;
        // A stream that does not decompress counts as a miss.
        auto body = decompress(*asset);
        if (!body) continue;
        // The path reported is the candidate that answered, not the path that was requested.
        return ServedPage{candidate, std::string(content_type_for(candidate)), std::move(*body),
                          is_document(candidate)};
    }
    return std::nullopt;
}

std::vector<std::string_view> script_hashes(const PageTable& table, std::string_view page_path) {
    std::vector<std::string_view> hashes(table.common_hashes.begin(), table.common_hashes.end());
    // This is a linear, exact match, so page_path must be a table path such as ServedPage.path.
    auto it = std::find_if(table.page_hashes.begin(), table.page_hashes.end(),
                           [&](const PageHashes& page) { return page.first == page_path; });
    if (it != table.page_hashes.end()) hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    return hashes;
}

std::string policy_for_page(std::string_view csp, const PageTable& table, std::string_view page_path) {
    auto hashes = script_hashes(table, page_path);
    std::string policy(csp);
    if (hashes.empty()) return policy;
    // Directives are separated by ";", a directive's name is its first token.
    size_t start = 0;
    // Using <= lets a last directive without a trailing ";" be read. When end reaches the size,
    // start becomes size + 1 and the loop stops.
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        size_t name_begin = start;
        while (name_begin < end && is_csp_blank(policy[name_begin])) ++name_begin;
        size_t name_end = name_begin;
        while (name_end < end && !is_csp_blank(policy[name_end])) ++name_end;
        // The whole first token is compared, so "script-src-elem" does not match, and only the
        // first "script-src" directive gets the hashes.
        if (same_name(std::string_view(policy).substr(name_begin, name_end - name_begin), "script-src")) {
            size_t value_end = end;
            while (value_end > name_end && is_csp_blank(policy[value_end - 1])) --value_end;
            std::string added;
            for (auto hash : hashes) {
                added += ' ';
                added += hash;
            }
            policy.insert(value_end, added);
            return policy;
        }
        start = end + 1;
    }
    return policy;
}

}  // namespace quillane::context
