// The page table generator run on folders made here: what it writes for
// names that need escaping, and the depfile that makes the build rerun it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quillane::testing::read_file;
using quillane::testing::TempDir;
using quillane::testing::write_file;

// Runs the generator binary named by QUILLANE_PAGE_TABLE_GEN through the shell and returns its
// exit code, or -1 if it did not exit normally. The last argument names the accessor function that
// the generated source defines.
int run_generator(const fs::path& folder, const fs::path& output, const fs::path& depfile) {
    // Single quotes keep the blanks, "#", "$", "\"" and "?" in the test paths from being split or
    // expanded by the shell.
    auto quote = [](const fs::path& path) { return "'" + path.string() + "'"; };
    // Standard error goes to /dev/null, so the generator's messages, such as for the missing
    // folder, stay out of the test output.
    std::string command = std::string("'") + QUILLANE_PAGE_TABLE_GEN + "' " + quote(folder) + " " + quote(output) +
                          " " + quote(depfile) + " quillane::context::generated_table 2>/dev/null";
    // std::system returns a wait status, not the exit code; WIFEXITED and WEXITSTATUS unpack it.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PageTableGenerator, NamesEveryFileAndFolderInTheDepfile) {
    TempDir dir;
    auto dist = dir.path() / "dist";
    write_file(dist / "index.html", "<!doctype html>");
    write_file(dist / "assets" / "a-12345678.js", "export {}");
    // A blank, "#" and "$" each need their own depfile escaping.
    write_file(dist / "assets" / "fonts" / "f 1#$.woff2", "wOF2....");
    // "\xC3\xA9" is é in UTF-8; together with '"' and '?' this name needs octal escapes in the C++
    // literal but none in the depfile.
    write_file(dist / "caf\xC3\xA9\"?.txt", "x");
    auto output = dir.path() / "out dir" / "table.cpp";
    // The test creates the output's folder itself before running the generator.
    fs::create_directories(output.parent_path());
    auto depfile = dir.path() / "out dir" / "table.cpp.d";
    ASSERT_EQ(run_generator(dist, output, depfile), 0);

    // Blanks and "#" escaped, "$" doubled, as in a compiler's depfile.
    auto deps = read_file(depfile);
    auto root = dir.path().string();
    EXPECT_TRUE(deps.starts_with(root + "/out\\ dir/table.cpp:")) << deps;
    // Folders are listed next to files. In the font name "$" is doubled and the blank and "#" get
    // a backslash, while the UTF-8 bytes, '"' and '?' stay unchanged.
    for (std::string path :
         {"/dist", "/dist/assets", "/dist/assets/fonts", "/dist/index.html", "/dist/assets/a-12345678.js",
          "/dist/assets/fonts/f\\ 1\\#$$.woff2", "/dist/caf\xC3\xA9\"?.txt"}) {
        auto line = "  " + root + path;
        // Each prerequisite is indented by two blanks and ends with " \" or, if it is the last,
        // with a bare newline; the order is not checked.
        EXPECT_TRUE(deps.find(line + " \\\n") != std::string::npos || deps.ends_with(line + "\n")) << path << "\n"
                                                                                                   << deps;
    }

    // Paths become literals with octal escapes; one script, one document.
    auto source = read_file(output);
    // In the generated literal, the blank, "#" and "$" stay as they are.
    EXPECT_NE(source.find(R"({"/assets/fonts/f 1#$.woff2", data_)"), std::string::npos);
    // The non-ASCII bytes, the double quote and "?" become three-digit octal escapes.
    EXPECT_NE(source.find(R"({"/caf\303\251\042\077.txt", data_)"), std::string::npos);
    EXPECT_NE(source.find("constexpr std::string_view common_hashes[] = {\n    \"'sha256-"), std::string::npos);
    // The lone document is listed with an empty brace list, so it has no script hashes of its own.
    EXPECT_NE(source.find("{\"/index.html\", {}},"), std::string::npos);
    EXPECT_NE(source.find("namespace quillane::context {"), std::string::npos);
    EXPECT_NE(source.find("const PageTable& generated_table() { return table; }"), std::string::npos);
}

// A missing input folder gives exit status 1 and leaves no output file.
TEST(PageTableGenerator, FailsWithoutItsFolder) {
    TempDir dir;
    auto output = dir.path() / "table.cpp";
    EXPECT_EQ(run_generator(dir.path() / "missing", output, dir.path() / "table.cpp.d"), 1);
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
