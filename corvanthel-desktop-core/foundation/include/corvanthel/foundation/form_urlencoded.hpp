// The application/x-www-form-urlencoded byte serializer: letters, digits and
// "*", "-", ".", "_" kept, a space written as "+", every other byte as "%"
// and two upper-case hex digits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] std::string form_urlencode(std::string_view bytes);

// "k1=v1&k2=v2", each name and value serialized as above, in the given order.
[[nodiscard]] std::string form_urlencode_pairs(const FormPairs& pairs);

// Every pair in text order, repeated names kept; "+" becomes a space and a "%"
// not followed by two hex digits stays as it is.
[[nodiscard]] FormPairs form_urldecode(std::string_view query);

// The value of the first or last pair of that name, if any.
[[nodiscard]] const std::string* first_form_value(const FormPairs& pairs, std::string_view name);
[[nodiscard]] const std::string* last_form_value(const FormPairs& pairs, std::string_view name);
// The answer points into `pairs`, so they must outlive it.
const std::string* first_form_value(FormPairs&&, std::string_view) = delete;
const std::string* last_form_value(FormPairs&&, std::string_view) = delete;

} // namespace corvanthel
