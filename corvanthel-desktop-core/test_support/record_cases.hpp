// Table-driven checks of record readers: a record's shape (members in order, which
// may be missing, which take null or any value, array lengths, unknown members)
// becomes the standard table of cases every strict reader must pass.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::test {

struct ReadCase {
    std::string name;
    json::Value input;
    // None: the read succeeds; "": it fails; otherwise the exact error text.
    std::optional<std::string> error;
};

struct RecordShape {
    RecordShape(std::string type, json::Value object, std::vector<std::string> members,
                std::size_t shortest)
        : type_name(std::move(type)), valid(std::move(object)), order(std::move(members)),
          shortest_array(shortest) {}

    RecordShape& ignoring_unknown() {
        ignores_unknown = true;
        return *this;
    }
    RecordShape& missing_ok(std::set<std::string> names) {
        may_be_missing = std::move(names);
        return *this;
    }
    RecordShape& null_ok(std::set<std::string> names) {
        accepts_null = std::move(names);
        return *this;
    }
    RecordShape& any(std::set<std::string> names) {
        any_value = std::move(names);
        return *this;
    }

    std::string type_name;
    json::Value valid; // object form holding every member
    std::vector<std::string> order;
    std::size_t shortest_array;
    bool ignores_unknown = false;
    std::set<std::string> may_be_missing;
    std::set<std::string> accepts_null; // null reads (optional values)
    std::set<std::string> any_value;    // any JSON value, null included
};

[[nodiscard]] json::Value with(json::Value object, const std::string& name, json::Value member);
[[nodiscard]] json::Value without(json::Value object, const std::string& name);
// The first `count` members of `object` in `order`, as an array.
[[nodiscard]] json::Value as_array(const json::Value& object, const std::vector<std::string>& order,
                                   std::size_t count);

// Object form, shortest and longest array form, one element short and one too many,
// an unknown member, each member missing, null and of a wrong type, a bare string.
[[nodiscard]] std::vector<ReadCase> shape_cases(const RecordShape& shape);

template <class Read> void expect_read_cases(const Read& read, const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read(c.input);
        if (!c.error) {
            EXPECT_TRUE(result) << (result ? "" : result.error().message);
        } else {
            ASSERT_FALSE(result);
            if (!c.error->empty()) {
                EXPECT_EQ(result.error().message, *c.error);
            }
        }
    }
}

} // namespace corvanthel::test
