// The application/x-www-form-urlencoded byte serializer: letters, digits and
// "*", "-", ".", "_" kept, a space written as "+", every other byte as "%"
// and two upper-case hex digits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel {

[[nodiscard]] std::string form_urlencode(std::string_view bytes);

// "k1=v1&k2=v2", each name and value serialized as above, in the given order.
[[nodiscard]] std::string
form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace corvanthel
