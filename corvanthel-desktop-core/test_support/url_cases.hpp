// Table of URL parsing cases, shared by the URL unit test (which checks the
// expected values) and the cross-check against the reference parser (which
// feeds the same inputs to both).
#pragma once

#include <span>

namespace corvanthel::testing {

struct UrlCase {
    const char* input;
    const char* base;   // nullptr: parsed without a base
    const char* href;   // nullptr: the parse fails
    const char* origin; // ASCII serialisation of the origin
};

std::span<const UrlCase> url_cases();

} // namespace corvanthel::testing
