// Build step: compresses every file of the front-end build with brotli and writes the C++
// source of the embedded asset table, with the content-policy hash of the script bundle
// computed from the very bytes that are compressed.
//
//   corvanthel_asset_table_generator <front-end build folder> <output .cpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace fs = std::filesystem;

namespace {

// One front-end file on its way into the table. `key` and `served` are filled during the folder
// walk; `stored` stays empty until the compression loop, which runs only after the checks on the
// whole set have passed.
struct File {
    std::string key;
    std::vector<std::uint8_t> served;
    std::vector<std::uint8_t> stored;
};

// Gives back the exit status 1, so that `main` can report and stop in one `return fail(...)`.
int fail(const std::string& text) {
    std::cerr << "asset table generator: " << text << '\n';
    return 1;
}

// An empty file gives an empty vector, which is a success; nullopt means the file could not be
// opened or a read failed.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// `size` is passed in as the capacity of `out` and comes back as the length written, so the buffer
// must be cut to it before it is returned.
std::optional<std::vector<std::uint8_t>> compress(const std::vector<std::uint8_t>& input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    // The bound is 0 when it would not fit in `size_t`.
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               input.size(), input.data(), &size, out.data())) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// Guards the table against an encoder fault: every entry must expand to the served bytes.
bool round_trips(const std::vector<std::uint8_t>& stored, const std::vector<std::uint8_t>& served) {
    // The buffer is exactly as long as the served bytes: an entry that expands to more fails to
    // decode for lack of room, and one that expands to less is caught by comparing `size`.
    std::vector<std::uint8_t> out(served.size());
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(stored.size(), stored.data(), &size, out.data()) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
        return false;
    }
    return size == served.size() && out == served;
}

// A key is written unescaped into a string literal and a `//` comment of the generated source.
// Quotes, backslashes, blanks, control characters and non-ASCII bytes are therefore refused, and
// `?` too, which could begin a trigraph.
bool safe_key(const std::string& key) {
    return std::ranges::all_of(
        key, [](char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?'; });
}

// The single quotes are part of the policy's syntax for a hash source, so they belong to the
// returned text.
std::string script_hash(const std::vector<std::uint8_t>& served) {
    return "'sha256-" + corvanthel::encoding::base64_encode(corvanthel::crypto::sha256(served)) +
           "'";
}

// The page must load its script from a file: the content policy admits no inline script.
bool has_inline_script(const std::string& page) {
    static const std::regex script_tag(R"(<script\b([^>]*)>)", std::regex::icase);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), script_tag);
         it != std::sregex_iterator(); ++it) {
        // Only the tag's attributes are searched: `<script type="module">` counts as inline,
        // `<script src="/a.js">` does not.
        if (!std::regex_search((*it)[1].str(), std::regex(R"(\bsrc\s*=)", std::regex::icase))) {
            return true;
        }
    }
    return false;
}

void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the cast the stream would print a `uint8_t` as a character. Sixteen values go on
        // a line, and the comma after the last is allowed in an initializer.
        out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
    }
    out << '\n';
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return fail("usage: corvanthel_asset_table_generator <build folder> <output .cpp>");
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];

    std::vector<File> files;
    std::error_code error;
    // A failed construction or increment sets `error` and ends the loop, so the check after the
    // loop tells a broken listing from a finished one.
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file()) {
            continue;
        }
        // With the root `dist`, the file `dist/assets/a.js` gets the key `/assets/a.js`.
        std::string key = "/" + fs::relative(it->path(), root).generic_string();
        if (!safe_key(key)) {
            return fail("unexpected file name " + key);
        }
        std::optional<std::vector<std::uint8_t>> served = read_file(it->path());
        if (!served) {
            return fail("cannot read " + it->path().string());
        }
        files.push_back(File{std::move(key), std::move(*served), {}});
    }
    if (error) {
        return fail("cannot list " + root.string() + ": " + error.message());
    }
    // Directory iteration has no specified order; sorting makes the same build give the same
    // source.
    std::ranges::sort(files, {}, &File::key);

    auto page = std::ranges::find(files, std::string("/index.html"), &File::key);
    if (page == files.end()) {
        return fail("the front-end build has no index.html");
    }
    // These pointers stay valid because `files` is neither reordered nor resized from here on.
    std::vector<const File*> scripts;
    for (const File& file : files) {
        if (file.key.ends_with(".js")) {
            scripts.push_back(&file);
        }
        if (file.key.ends_with(".html") &&
            has_inline_script(std::string(file.served.begin(), file.served.end()))) {
            return fail(file.key + " holds an inline script");
        }
    }
    // The generated `global_hashes` array has room for one hash, so another bundle would need a
    // change there too.
    if (scripts.size() != 1) {
        return fail("the front-end build must give exactly one script bundle");
    }

    for (File& file : files) {
        std::optional<std::vector<std::uint8_t>> stored = compress(file.served);
        if (!stored || !round_trips(*stored, file.served)) {
            return fail("cannot compress " + file.key);
        }
        file.stored = std::move(*stored);
    }

    // The source is built in memory first, so no failure above this point touches the output.
    std::ostringstream out;
    out << "// Generated by corvanthel_asset_table_generator from the front-end build.\n"
        << "#include \"shell/embedded_assets.hpp\"\n\n"
        << "#include <array>\n#include <cstdint>\n\n"
        << "namespace corvanthel::app {\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "\n// " << files[i].key << ": " << files[i].served.size() << " bytes served\n"
            << "constexpr std::uint8_t stored_" << i << "[] = {";
        write_bytes(out, files[i].stored);
        out << "};\n";
    }
    out << "\nconstexpr std::array<EmbeddedAsset, " << files.size() << "> assets{{\n";
    // The index ties each row to its `stored_` array, so both loops must walk `files` in the same
    // order.
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {\"" << files[i].key << "\", stored_" << i << "},\n";
    }
    // The hash covers the served bytes, not the stored ones, because a browser hashes the script
    // after decoding it.
    out << "}};\n\n"
        << "constexpr std::array<CspHash, 1> global_hashes{{\n"
        << "    {CspHashKind::Script, \"" << script_hash(scripts.front()->served) << "\"},\n"
        << "}};\n\n";
    std::vector<std::string> pages;
    for (const File& file : files) {
        if (file.key.ends_with(".html")) {
            pages.push_back(file.key);
        }
    }
    // Each page gets an empty hash list, since pages with inline scripts were refused above. The
    // array has at least one row because `/index.html` is required.
    out << "constexpr std::array<PageHashes, " << pages.size() << "> page_hashes{{\n";
    for (const std::string& key : pages) {
        out << "    {\"" << key << "\", {}},\n";
    }
    out << "}};\n\n"
        << "} // namespace\n\n"
        << "const EmbeddedAssetTable& embedded_asset_table() {\n"
        << "    static const EmbeddedAssetTable table{assets, global_hashes, page_hashes};\n"
        << "    return table;\n}\n\n"
        << "} // namespace corvanthel::app\n";

    // Staging beside the output keeps the rename within one folder, so a failed write leaves the
    // previous output as it was.
    const fs::path staging = output.string() + ".tmp";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream file(staging, std::ios::binary | std::ios::trunc);
        file << out.str();
        // Flushing pushes out the buffered bytes, so a write error shows here and not unnoticed in
        // the destructor.
        if (!file.flush()) {
            return fail("cannot write " + staging.string());
        }
    }
    fs::rename(staging, output, error);
    if (error) {
        return fail("cannot write " + output.string() + ": " + error.message());
    }
    return 0;
}
