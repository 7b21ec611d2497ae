#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel {

namespace {

bool is_ascii_letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_lower_hex_digit(unsigned char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
}
bool is_opaque_byte(unsigned char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-';
}

constexpr std::array<std::string_view, 9> forbidden_names = {
    "privatekey",   "private_key", "mnemonic", "passphrase", "accesstoken",
    "access_token", "password",    "seed",     "wif"};

std::string without_underscores(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c != '_') {
            out += c;
        }
    }
    return out;
}

} // namespace

bool is_secret_member_name(std::string_view name) {
    std::string normal;
    normal.reserve(name.size());
    for (char c : name) {
        if (c == ' ' || c == '-') {
            continue;
        }
        normal += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (std::string_view forbidden : forbidden_names) {
        if (normal == forbidden || normal == without_underscores(forbidden)) {
            return true;
        }
    }
    return false;
}

std::expected<void, DesktopCoreError> reject_secret_material(const json::Value& value) {
    // An explicit stack: the walk must not depend on the call stack's depth.
    std::vector<const json::Value*> pending{&value};
    while (!pending.empty()) {
        const json::Value* current = pending.back();
        pending.pop_back();
        if (current->is_object()) {
            // Members in byte order: the first refused name in that order ends the walk.
            std::vector<const json::Value*> children;
            for (auto it = current->begin(); it != current->end(); ++it) {
                if (is_secret_member_name(it.key())) {
                    return std::unexpected(
                        DesktopCoreError(DesktopCoreError::Kind::SecretMaterial));
                }
                children.push_back(&it.value());
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it) {
                pending.push_back(*it);
            }
        } else if (current->is_array()) {
            for (auto it = current->rbegin(); it != current->rend(); ++it) {
                pending.push_back(&*it);
            }
        }
    }
    return {};
}

bool is_identifier(std::string_view text) {
    if (text.size() < 3 || text.size() > 128) {
        return false;
    }
    auto first = static_cast<unsigned char>(text.front());
    if (!is_ascii_letter(first) && !is_ascii_digit(first)) {
        return false;
    }
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != ':' &&
            c != '_') {
            return false;
        }
    }
    return true;
}

bool is_extended_identifier(std::string_view text, std::size_t max_bytes) {
    if (text.size() < 3 || text.size() > max_bytes) {
        return false;
    }
    auto first = static_cast<unsigned char>(text.front());
    if (!is_ascii_letter(first) && !is_ascii_digit(first)) {
        return false;
    }
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.' &&
            c != ':' && c != '@' && c != '_') {
            return false;
        }
    }
    return true;
}

bool exact_lower_hex_identifier(std::string_view text, std::string_view prefix,
                                std::size_t hex_digits) {
    if (text.size() != prefix.size() + hex_digits || !text.starts_with(prefix)) {
        return false;
    }
    for (char c : text.substr(prefix.size())) {
        if (!is_lower_hex_digit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool is_sha256_digest(std::string_view text) {
    return exact_lower_hex_identifier(text, "sha256:", 64);
}

bool opaque_prefixed_identifier(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return false;
    }
    std::string_view rest = text.substr(prefix.size());
    if (rest.size() < 8 || rest.size() > 252) {
        return false;
    }
    for (char c : rest) {
        if (!is_opaque_byte(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool canonical_base64_url_coordinate(std::string_view text) {
    auto decoded = encoding::base64_decode(text, encoding::Base64Alphabet::UrlSafe,
                                           encoding::Padding::Unpadded);
    if (!decoded || decoded->size() != 32) {
        return false;
    }
    return encoding::base64_encode(*decoded, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded) == text;
}

bool is_account_space_identifier(std::string_view text) {
    if (text.size() < 4 || text.size() > 255 || !text.starts_with("as_")) {
        return false;
    }
    for (char c : text.substr(3)) {
        if (!is_opaque_byte(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::expected<std::string, DesktopCoreError> required_json_string(const json::Value& value,
                                                                  std::string_view name) {
    const json::Value* found = json::member(value, name);
    if (found == nullptr || !found->is_string()) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession));
    }
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty() || text.find_first_of("\n\r") != std::string::npos) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession));
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return is_lower_hex_digit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
           });
}

std::string sha256_reference(std::string_view bytes) {
    return "sha256:" + sha256_hex(bytes);
}

std::optional<std::string> canonical_json_digest(const json::Value& value) {
    auto text = json::write_compact(value);
    if (!text) {
        return std::nullopt;
    }
    return sha256_reference(*text);
}

bool is_base64url_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::vector<std::string_view> split_at_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

} // namespace corvanthel
