// Property lists: reads XML, binary and JSON property lists into a JSON value,
// for the files the installer and the launch-agent tool exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::platform {

enum class PropertyListError : std::uint8_t {
    Malformed,       // not a property list in any of the three forms
    NotRepresentable // holds a date, data or other value that JSON cannot carry
};

[[nodiscard]] std::string_view message(PropertyListError error);

// Text beginning with "bplist" is read as binary, with "<" as XML, otherwise as
// JSON (strict: a repeated key is malformed).
[[nodiscard]] std::expected<json::Value, PropertyListError>
read_property_list(std::string_view bytes);

} // namespace corvanthel::platform
