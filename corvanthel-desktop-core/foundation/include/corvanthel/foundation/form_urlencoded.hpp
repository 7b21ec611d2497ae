// The application/x-www-form-urlencoded form of the URL Standard: name-value
// pairs joined by "&", each byte outside ASCII letters, digits, "*", "-", "."
// and "_" percent-encoded with upper-case hex, a space written as "+".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] std::string form_urlencode(std::string_view text);
[[nodiscard]] std::string form_urlencode(const FormPairs& pairs);

// Every pair in text order, repeated names kept; "+" becomes a space and a "%"
// not followed by two hex digits stays as it is.
[[nodiscard]] FormPairs form_urldecode(std::string_view query);

// The value of the first or last pair of that name, if any.
[[nodiscard]] const std::string* first_form_value(const FormPairs& pairs, std::string_view name);
[[nodiscard]] const std::string* last_form_value(const FormPairs& pairs, std::string_view name);

} // namespace corvanthel
