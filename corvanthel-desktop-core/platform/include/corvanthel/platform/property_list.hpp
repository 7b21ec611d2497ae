// Property lists: reads XML, binary and JSON property lists into a JSON value,
// for the files the installer and the launch-agent tool exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::platform {

enum class PropertyListError : std::uint8_t {
    Malformed,        // not a property list in any of the three forms
    NotRepresentable, // holds a date, data or other value that JSON cannot carry
    InvalidText,      // holds text that is not UTF-8
};

[[nodiscard]] std::string_view message(PropertyListError error);

// Text beginning with "bplist" is read as binary, with "<" as XML, otherwise as
// JSON (strict: a repeated key is malformed).
[[nodiscard]] std::expected<json::Value, PropertyListError>
read_property_list(std::string_view bytes);

// The list as compact JSON text with sorted members: what the conversion tool
// prints, for readers of records that are kept as JSON.
[[nodiscard]] std::expected<std::string, PropertyListError>
property_list_to_json(std::string_view bytes);

// Text as an XML property list's string value: & first, then < > " '.
[[nodiscard]] std::string xml_escaped(std::string_view text);

} // namespace corvanthel::platform
