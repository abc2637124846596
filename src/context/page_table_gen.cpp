// Build tool: turns a folder of page build output into the C++ source of a
// page table (see page_table.hpp).
//
//   quillane_page_table_gen <folder> <output.cpp> <depfile> <qualified function name>
//
// Every regular file below <folder> becomes one entry, its path "/" + the
// relative path, the entries in byte order of their paths. Each file is one
// Brotli stream at quality 11, checked by decoding it back before anything is
// written. The common hash list holds "'sha256-<base64>'" of every script
// (".js", ".mjs") in path order; every document (".html") gets an empty list
// of its own, as the documents carry no inline script and the policy must
// keep refusing one. The depfile names every file and folder read, so the
// build reruns the tool when a file changes, appears or disappears.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;  // "/assets/main-XXXXXXXX.js"
    std::string bytes;
    std::string brotli;
};

std::string read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream out;
    out << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + file.string());
    return std::move(out).str();
}

BrotliEncoderMode mode_for(const std::string& path) {
    if (path.ends_with(".woff2") || path.ends_with(".woff") || path.ends_with(".ttf")) return BROTLI_MODE_FONT;
    if (path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".css") ||
        path.ends_with(".svg") || path.ends_with(".json"))
        return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

std::string compress(const std::string& path, const std::string& bytes) {
    std::string out(std::max<size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64), '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode_for(path), bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("Brotli could not compress " + path);
    out.resize(size);

    std::string back(bytes.size() + 1, '\0');
    size_t back_size = back.size();
    if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                                reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        back_size != bytes.size() || back.compare(0, back_size, bytes) != 0)
        throw std::runtime_error("Brotli stream of " + path + " does not decode to the file");
    return out;
}

std::string hash_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, int(digest_size));
    base64.resize(size_t(length));
    return "'sha256-" + base64 + "'";
}

// A C++ string literal; octal escapes always take three digits, so no
// following character can be read as part of one.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += char(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

// A depfile path as the compiler writes one: blanks and "#" escaped, "$" doubled.
std::string depfile_path(const fs::path& path) {
    std::string out;
    for (char c : path.string()) {
        if (c == ' ' || c == '#') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

bool is_script(const std::string& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// A constant array, or an empty span where C++ allows no array of no elements.
void write_array(std::ostream& out, const std::string& type, const std::string& name,
                 const std::vector<std::string>& items) {
    if (items.empty()) {
        out << "constexpr std::span<const " << type << "> " << name << "{};\n";
        return;
    }
    out << "constexpr " << type << " " << name << "[] = {\n";
    for (const auto& item : items) out << "    " << item << ",\n";
    out << "};\n";
}

void write_source(std::ostream& out, const fs::path& folder, const std::vector<Entry>& entries,
                  const std::string& qualified_name) {
    auto split = qualified_name.rfind("::");
    std::string ns = split == std::string::npos ? "" : qualified_name.substr(0, split);
    std::string function = split == std::string::npos ? qualified_name : qualified_name.substr(split + 2);

    out << "// Generated by quillane_page_table_gen from " << folder.generic_string() << "; do not edit.\n"
        << "#include \"context/page_table.hpp\"\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n";
    out << "namespace {\n\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].path << ": " << entries[i].bytes.size() << " bytes, " << entries[i].brotli.size()
            << " compressed\n"
            << "constexpr unsigned char data_" << i << "[] = {";
        const auto& data = entries[i].brotli;
        for (size_t k = 0; k < data.size(); ++k) {
            if (k % 24 == 0) out << "\n   ";
            out << ' ' << unsigned(static_cast<unsigned char>(data[k])) << ',';
        }
        out << "\n};\n\n";
    }

    std::vector<std::string> assets, hashes, documents;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& path = entries[i].path;
        assets.push_back("{" + literal(path) + ", data_" + std::to_string(i) + "}");
        if (is_script(path)) hashes.push_back(literal(hash_source(entries[i].bytes)));
        if (path.ends_with(".html")) documents.push_back("{" + literal(path) + ", {}}");
    }
    write_array(out, "PageAsset", "assets", assets);
    write_array(out, "std::string_view", "common_hashes", hashes);
    write_array(out, "PageHashes", "page_hashes", documents);

    out << "\nconstexpr PageTable table{assets, common_hashes, page_hashes};\n\n"
        << "}  // namespace\n\n"
        << "const PageTable& " << function << "() { return table; }\n";
    if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";
}

int run(const fs::path& folder, const fs::path& output, const fs::path& depfile, const std::string& name) {
    if (!fs::is_directory(folder)) throw std::runtime_error(folder.string() + " is not a folder");
    std::vector<Entry> entries;
    std::vector<fs::path> read = {folder};
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_directory()) {
            read.push_back(item.path());
        } else if (item.is_regular_file()) {
            Entry entry;
            entry.path = "/" + item.path().lexically_relative(folder).generic_string();
            entry.bytes = read_whole(item.path());
            read.push_back(item.path());
            entries.push_back(std::move(entry));
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    for (auto& entry : entries) entry.brotli = compress(entry.path, entry.bytes);

    std::ostringstream source;
    write_source(source, folder, entries, name);

    // Written next to the output and renamed over it, so an interrupted run
    // never leaves half a table for the compiler.
    fs::path temporary = output;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source.str();
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, output);

    std::ofstream deps(depfile, std::ios::trunc);
    deps << depfile_path(output) << ":";
    for (const auto& path : read) deps << " \\\n  " << depfile_path(fs::absolute(path));
    deps << "\n";
    if (!deps.flush()) throw std::runtime_error("cannot write " + depfile.string());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: quillane_page_table_gen <folder> <output.cpp> <depfile> <qualified function name>\n";
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cerr << "quillane_page_table_gen: " << e.what() << "\n";
        return 1;
    }
}
