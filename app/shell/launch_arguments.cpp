/*
 * Turns the arguments of a launch into a manual update verification or into activations for the
 * interactive application. The scanners share one convention: success holding nothing when no
 * entry matches, a value when exactly one acceptable entry does, and an error text otherwise, so a
 * malformed request is refused instead of being ignored. route_launch_arguments runs four of them
 * over the same list and prefixes the first error, while run_manual_update_mode uses the fifth and
 * prints its own result. No state is kept between calls.
 */
#include "shell/launch_arguments.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/installation_integrity/manual_update.hpp"
#include "corvanthel/private_object/recipient_vault.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view verify_flag = "--verify-manual-update";
constexpr std::string_view automation_flag = "--automation";

#ifdef CORVANTHEL_ACCEPT_AUTOMATION
constexpr bool automation_built_in = true;
#else
constexpr bool automation_built_in = false;
#endif
constexpr std::string_view web_signin_prefix = "corvanthel://web-signin/";
constexpr std::string_view broker_prefix = "corvanthel://lantrove/requests/";

constexpr std::string_view manual_update_invalid =
    "Corvanthel manual update verification arguments are invalid.";
constexpr std::string_view web_signin_invalid = "Native web sign-in request is invalid.";

// Slash, dot and percent are outside this set, so an id can hold neither a second path segment nor
// an escaped byte.
bool web_signin_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Takes the link apart with the URL parser, then checks the id by itself. Returns nothing on any
// mismatch, which native_web_signin_from_args turns into a refusal.
std::optional<std::string> parse_web_signin_link(std::string_view link) {
    auto url = Url::parse(link);
    // Only scheme, host and path may be present. A query, fragment, user name, password or port
    // makes the link invalid instead of being dropped.
    if (!url || url->scheme() != "corvanthel" || url->hostname() != "web-signin" ||
        url->has_query() || url->has_fragment() || !url->username().empty() ||
        !url->password().empty() || url->port().has_value()) {
        return std::nullopt;
    }
    const std::string path = url->pathname();
    // The path starts with the slash after the host, so "/nws_abc" becomes "nws_abc". A path of
    // slashes alone gives an empty id, which the length check below refuses.
    const auto start = path.find_first_not_of('/');
    std::string id = start == std::string::npos ? std::string() : path.substr(start);
    // The four bytes of "nws_" count towards the length, so between 24 and 124 id bytes must
    // follow them.
    if (id.size() < 28 || id.size() > 128 || !id.starts_with("nws_") ||
        !std::ranges::all_of(id, web_signin_id_byte)) {
        return std::nullopt;
    }
    return id;
}

std::optional<std::string> direct_destination(std::string_view entry) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> links{{
        {"corvanthel://lantrove", "Lantrove"},
        {"corvanthel://recovery", "Recovery"},
        {"corvanthel://backup", "Recovery"},
    }};
    for (const auto& [link, destination] : links) {
        if (entry == link) {
            return std::string(destination);
        }
    }
    return std::nullopt;
}

// An entry of the scheme that no step takes: not a destination, nor a web
// sign-in or broker link (a malformed one of those is refused instead).
bool unknown_link(const std::string& entry) {
    return is_valid_utf8(entry) && entry.starts_with("corvanthel://") &&
           !direct_destination(entry) && !entry.starts_with(web_signin_prefix) &&
           !entry.starts_with(broker_prefix);
}

} // namespace

std::expected<std::optional<ManualUpdatePaths>, std::string>
manual_update_paths_from_args(LaunchArguments arguments) {
    // Counted over the whole list, so a flag that is repeated or out of place is an error and does
    // not fall through to the interactive application.
    const auto flags = std::ranges::count(arguments, verify_flag);
    if (flags == 0) {
        return std::nullopt;
    }
    // Six entries are the executable, the flag and four paths. The size is tested before
    // arguments[1] is read, which keeps the index in range for a shorter list.
    if (flags != 1 || arguments.size() != 6 || arguments[1] != verify_flag) {
        return std::unexpected(std::string(manual_update_invalid));
    }
    return ManualUpdatePaths{arguments[2], arguments[3], arguments[4], arguments[5]};
}

std::expected<std::optional<std::string>, std::string>
native_web_signin_from_args(LaunchArguments arguments) {
    std::optional<std::string_view> candidate;
    for (const auto& entry : arguments) {
        if (!is_valid_utf8(entry) || !entry.starts_with(web_signin_prefix)) {
            continue;
        }
        // The second candidate is refused before either is parsed, even when both are the same
        // link. Other arguments beside a single link are allowed here, unlike in
        // broker_activation_from_args.
        if (candidate) {
            return std::unexpected(
                std::string("Several native web sign-in requests were supplied."));
        }
        candidate = entry;
    }
    if (!candidate) {
        return std::nullopt;
    }
    auto id = parse_web_signin_link(*candidate);
    if (!id) {
        return std::unexpected(std::string(web_signin_invalid));
    }
    return id;
}

std::expected<std::optional<BrokerActivation>, std::string>
broker_activation_from_args(LaunchArguments arguments) {
    auto is_candidate = [](const std::string& entry) {
        // The prefix is 31 bytes long, so an entry holding nothing after it still counts as a
        // candidate and goes on to the parser.
        return entry.size() > 30 && entry.starts_with(broker_prefix) && is_valid_utf8(entry);
    };
    const auto candidates = std::ranges::count_if(arguments, is_candidate);
    if (candidates == 0) {
        return std::nullopt;
    }
    // A broker link must be the only argument after the executable, hence a size of exactly 2; any
    // extra entry refuses the launch.
    if (candidates != 1 || arguments.size() != 2) {
        return std::unexpected(std::string("Corvanthel broker activation arguments are invalid."));
    }
    auto activation = BrokerActivation::parse(*std::ranges::find_if(arguments, is_candidate));
    if (!activation) {
        return std::unexpected(std::string("Corvanthel broker activation is invalid."));
    }
    return *activation;
}

std::expected<std::optional<std::string>, std::string>
direct_navigation_from_args(LaunchArguments arguments) {
    std::optional<std::string> found;
    for (const auto& entry : arguments) {
        auto destination = is_valid_utf8(entry) ? direct_destination(entry) : std::nullopt;
        if (!destination) {
            continue;
        }
        if (found) {
            return std::unexpected(
                std::string("Several direct Corvanthel destinations were supplied."));
        }
        found = std::move(destination);
    }
    return found;
}

std::expected<std::optional<std::filesystem::path>, std::string>
private_object_file_from_args(LaunchArguments arguments) {
    // A view into the caller's argument strings, which must stay alive until the path has been
    // validated below.
    std::optional<std::string_view> candidate;
    for (const auto& entry : arguments) {
        if (!private_object::has_carrier_extension(entry)) {
            continue;
        }
        if (candidate) {
            return std::unexpected(std::string("Several private-object carriers were supplied."));
        }
        candidate = entry;
    }
    if (!candidate) {
        return std::nullopt;
    }
    auto path = private_object::validate_carrier_path(*candidate);
    if (!path) {
        return std::unexpected(path.error());
    }
    return *path;
}

bool automation_requested(LaunchArguments arguments) {
    // In a build without the test option the constant is false and the list is not searched at
    // all.
    return automation_built_in && std::ranges::find(arguments, automation_flag) != arguments.end();
}

std::expected<LaunchActivations, LaunchRefusal> route_launch_arguments(LaunchArguments arguments) {
    LaunchActivations activations;
    std::optional<LaunchRefusal> refusal;
    // Each step reads the whole list afresh; after a refusal no later step runs.
    auto step = [&](auto from_args, std::string_view prefix, auto& into) {
        if (refusal) {
            return;
        }
        auto found = from_args(arguments);
        if (!found) {
            refusal = LaunchRefusal{std::string(prefix) + found.error(), 2};
            return;
        }
        // Reached also when the scanner found nothing; the target is then assigned an empty
        // optional, which means no such activation.
        into = std::move(*found);
    };
    step(native_web_signin_from_args,
         "Corvanthel native web sign-in activation failed: ", activations.web_signin_request_id);
    step(broker_activation_from_args,
         "Corvanthel Lantrove activation failed: ", activations.broker_activation);
    step(direct_navigation_from_args,
         "Corvanthel direct navigation failed: ", activations.direct_destination);
    step(private_object_file_from_args,
         "Corvanthel private object activation failed: ", activations.private_object_file);
    if (refusal) {
        return std::unexpected(std::move(*refusal));
    }
    // Evaluated only once all four steps have passed. An unknown link does not refuse the launch;
    // it only sets this flag.
    activations.unknown_link = std::ranges::any_of(arguments, unknown_link);
    return activations;
}

std::optional<int> run_manual_update_mode(LaunchArguments arguments, std::FILE* out,
                                          std::FILE* err) {
    auto fail = [err](std::string_view text) {
        // The precision argument bounds the output because a string_view need not end in a zero
        // byte.
        std::fprintf(err, "Corvanthel manual update verification failed: %.*s\n",
                     static_cast<int>(text.size()), text.data());
        return 2;
    };
    auto paths = manual_update_paths_from_args(arguments);
    if (!paths) {
        return fail(paths.error());
    }
    // The flag is absent, so nothing is printed and the empty result tells the caller that this
    // mode does not apply.
    if (!*paths) {
        return std::nullopt;
    }
    const auto& p = **paths;
    auto verified = manual_update::verify_manual_product_update_files(
        p.manifest, p.artifact, p.installed_record, p.installed_executable, desktop_application_id,
        host_platform_word);
    if (!verified) {
        return fail(verified.error());
    }
    const std::string receipt = manual_update::write_manual_update_receipt_json(
        manual_update::manual_update_verification_receipt(*verified));
    // An empty receipt is treated as a failure, so status 0 always comes with a receipt line.
    if (receipt.empty()) {
        return fail("Corvanthel manual update receipt is invalid.");
    }
    std::fprintf(out, "%s\n", receipt.c_str());
    std::fflush(out);
    return 0;
}

} // namespace corvanthel::app
