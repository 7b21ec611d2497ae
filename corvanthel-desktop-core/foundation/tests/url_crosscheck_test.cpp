// Feeds the same inputs to our URL parser and to the reference JavaScript
// implementation (tools/url-reference, run with Node) and compares the results.
#include "corvanthel/foundation/url.hpp"

#include "url_cases.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvanthel {
namespace {

namespace fs = std::filesystem;

struct Input {
    std::string input;
    std::optional<std::string> base;
};

std::optional<fs::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::string_view rest(path);
    while (!rest.empty()) {
        auto colon = rest.find(':');
        fs::path dir(std::string(rest.substr(0, colon)));
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        fs::path candidate = dir / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::vector<Input> build_inputs() {
    std::vector<Input> inputs;
    for (const auto& c : testing::url_cases()) {
        inputs.push_back({c.input, c.base ? std::optional<std::string>(c.base) : std::nullopt});
    }

    const char* schemes[] = {"http", "https",      "ws",      "wss",   "ftp",
                             "file", "corvanthel", "x-y.z+1", "HTTPS", "blob"};
    const char* authorities[] = {
        "",         "a",     "EXAMPLE.com", "u:p@h",        "@h",
        "u@",       "h:0",   "h:80",        "h:443",        "h:21",
        "h:65536",  "127.1", "0x7f.0.0.1",  "[::1]",        "[::ffff:1.2.3.4]",
        "%41.com",  "a%2Eb", "xn--abc",     "\xC3\xA4.com", "h.",
        "1.2.3.4.", "a..b",  "Lantrove",    "h:08080",      "u:@h:"};
    const char* rests[] = {
        "",  "/",    "/a/./b/../c", "/%2e%2E/x", "\\a\\b", "//x",           "/a b?c d#e f", "?",
        "#", "?'#'", "/C|/x",       "/..",       "/a/%2e", "/requests/abc", "/x?\"<>#`{}"};
    for (const char* scheme : schemes) {
        for (const char* rest : rests) {
            inputs.push_back({std::string(scheme) + ":" + rest, std::nullopt});
            for (const char* authority : authorities) {
                inputs.push_back({std::string(scheme) + "://" + authority + rest, std::nullopt});
            }
        }
    }

    const char* bases[] = {"https://u:p@a.example:8443/b/c/d?q#f",
                           "file:///C:/x/y",
                           "file://host/x",
                           "x://h/a/b",
                           "x:/a/b",
                           "sc:opaque?q",
                           "http://[::1]/"};
    const char* relatives[] = {
        "",    "?",        "#",      "g",     "./g",     "g/",         "/g",     "//g",
        "?y",  "g?y",      "#s",     "g#s",   ";x",      "g;x",        ".",      "./",
        "..",  "../",      "../g",   "../..", "../../g", "../../../g", "/./g",   "/../g",
        "g.",  ".g",       "g..",    "..g",   "./../g",  "./g/.",      "g/./h",  "g/../h",
        "\\g", "\\\\g",    "C|",     "C|/x",  "/C:",     "file:g",     "http:g", "https:g",
        "x:g", "%2e%2e/g", "..%2fg", "  g  ", "g\th",    "//u@g:1/"};
    for (const char* base : bases) {
        for (const char* relative : relatives) {
            inputs.push_back({relative, base});
        }
    }

    // Random inputs from the pieces URL parsing reacts to; the seed is fixed so
    // every run checks the same inputs.
    const char* prefixes[] = {
        "http://", "https://", "file:", "file://",   "x://", "x:",           "corvanthel://",
        "",        "//",       "/",     "HTTP:\\\\", "ws:",  "blob:https://"};
    const char* pieces[] = {"a",        "B",         "1",  "0x",  "09",  "255", ".",  "..",
                            "%2e",      "%2E",       "%",  "%41", "%zz", "/",   "\\", ":",
                            "@",        "[",         "]",  "::",  "?",   "#",   " ",  "\t",
                            "\xC3\xA4", "^",         "|",  "'",   "\"",  "<",   "`",  "{",
                            "xn--",     "localhost", "C|", "c:",  "-",   "_",   "~",  "8080"};
    const char* random_bases[] = {"https://b/c/d", "file:///C:/d", "x://h/p"};
    std::mt19937 random(20240611);
    auto pick = [&](auto& array) {
        return array[std::uniform_int_distribution<std::size_t>(0, std::size(array) - 1)(random)];
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text = pick(prefixes);
        int count = std::uniform_int_distribution<int>(1, 8)(random);
        for (int j = 0; j < count; ++j) {
            text += pick(pieces);
        }
        std::optional<std::string> base;
        if (random() % 2 == 0) {
            base = pick(random_bases);
        }
        inputs.push_back({std::move(text), std::move(base)});
    }
    return inputs;
}

// Runs node with `input_file` as its standard input and `output_file` as its output.
int run_node(const fs::path& node, const fs::path& script, const fs::path& input_file,
             const fs::path& output_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string node_text = node.string();
    std::string script_text = script.string();
    char* argv[] = {node_text.data(), script_text.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UrlCrossCheck, AgreesWithReferenceImplementation) {
    const bool may_skip = std::getenv("CORVANTHEL_SKIP_NODE") != nullptr;
    auto node = find_on_path("node");
    const fs::path tool = fs::path(CORVANTHEL_SOURCE_DIR) / "tools" / "url-reference";
    const bool installed = fs::exists(tool / "node_modules" / "whatwg-url" / "package.json");
    if (!node || !installed) {
        if (may_skip) {
            GTEST_SKIP() << "node or the reference package is missing";
        }
        FAIL() << (node ? "the reference package is not installed in " + tool.string() +
                              " (run scripts/setup)"
                        : std::string("node is not on PATH (run scripts/setup)"));
    }

    const auto inputs = build_inputs();
    auto dir = fs::temp_directory_path() / ("url-crosscheck-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{dir};
    {
        std::ofstream out(dir / "inputs.jsonl");
        for (const auto& in : inputs) {
            nlohmann::json line = {{"input", in.input}, {"base", nullptr}};
            if (in.base) {
                line["base"] = *in.base;
            }
            out << line.dump() << '\n';
        }
    }
    ASSERT_EQ(
        run_node(*node, tool / "url-reference.js", dir / "inputs.jsonl", dir / "outputs.jsonl"), 0);
    std::ifstream results(dir / "outputs.jsonl");
    std::vector<nlohmann::json> reference;
    for (std::string line; std::getline(results, line);) {
        if (!line.empty()) {
            reference.push_back(nlohmann::json::parse(line));
        }
    }
    ASSERT_EQ(reference.size(), inputs.size());

    std::size_t compared = 0;
    std::size_t refused_idna = 0;
    std::vector<std::string> mismatches;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        const auto& ref = reference[i];
        auto ours =
            in.base ? Url::parse(in.input, std::string_view(*in.base)) : Url::parse(in.input);
        std::string label = nlohmann::json(in.input).dump() +
                            (in.base ? " base " + nlohmann::json(*in.base).dump() : "");
        if (!ours && ours.error() == UrlError::UnsupportedDomain) {
            ++refused_idna; // internationalised domains are refused on purpose
            continue;
        }
        ++compared;
        if (ours.has_value() != ref["ok"].get<bool>()) {
            mismatches.push_back(label + ": ours " +
                                 (ours ? "accepts as " + ours->href()
                                       : "refuses (" + std::string(message(ours.error())) + ")") +
                                 ", reference " + ref.dump());
            continue;
        }
        if (!ours) {
            continue;
        }
        const std::pair<const char*, std::string> fields[] = {
            {"href", ours->href()},
            {"origin", ours->serialize_origin()},
            {"protocol", ours->protocol()},
            {"username", ours->username()},
            {"password", ours->password()},
            {"host", ours->host()},
            {"hostname", ours->hostname()},
            {"port", ours->port() ? std::to_string(*ours->port()) : std::string{}},
            {"pathname", ours->pathname()},
            {"search", ours->search()},
            {"hash", ours->hash()},
        };
        // A blob URL takes the origin of the URL inside it, which may be internationalised.
        auto inner = ours->scheme() == "blob" ? Url::parse(ours->pathname())
                                              : std::expected<Url, UrlError>(*ours);
        const bool inner_idna = !inner && inner.error() == UrlError::UnsupportedDomain;
        for (const auto& [name, value] : fields) {
            if (inner_idna && std::string_view(name) == "origin") {
                continue;
            }
            if (ref[name].get<std::string>() != value) {
                mismatches.push_back(label + ": " + name + " ours " + nlohmann::json(value).dump() +
                                     ", reference " + ref[name].dump());
            }
        }
    }
    std::string report;
    for (std::size_t i = 0; i < mismatches.size() && i < 40; ++i) {
        report += mismatches[i] + "\n";
    }
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches:\n" << report;
    EXPECT_GT(compared, inputs.size() * 9 / 10) << "refused as IDNA: " << refused_idna;
}

} // namespace
} // namespace corvanthel
