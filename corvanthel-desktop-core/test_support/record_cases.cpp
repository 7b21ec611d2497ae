/*
 * Turns the shape of a record into a table of inputs with the outcome a reader should give. Cases
 * are mainly made by copying the valid object, or its array form, and changing one thing, so a
 * failing case points at one rule. The edit helpers take the object by value, which keeps the
 * shape's valid object intact from case to case.
 */
#include "record_cases.hpp"

namespace corvanthel::test {

namespace {

// A value of another JSON kind than the member's valid value.
json::Value wrong_kind(const json::Value& valid) {
    // Booleans and numbers turn into text that looks like them, so a reader that converts text is
    // caught too. Objects and null fall through to the empty array at the end.
    if (valid.is_string()) {
        return 7;
    }
    if (valid.is_boolean()) {
        return "true";
    }
    if (valid.is_number()) {
        return "1";
    }
    if (valid.is_array()) {
        return json::Value::object();
    }
    return json::Value::array();
}

} // namespace

json::Value with(json::Value object, const std::string& name, json::Value member) {
    object[name] = std::move(member);
    return object;
}

json::Value without(json::Value object, const std::string& name) {
    object.erase(name);
    return object;
}

json::Value as_array(const json::Value& object, const std::vector<std::string>& order,
                     std::size_t count) {
    json::Value array = json::Value::array();
    // The count must not exceed the length of the order list, as the index is not checked.
    for (std::size_t i = 0; i < count; ++i) {
        array.push_back(object.at(order[i]));
    }
    return array;
}

std::vector<ReadCase> shape_cases(const RecordShape& shape) {
    const std::size_t members = shape.order.size();
    const std::string length_error =
        "expected struct " + shape.type_name + " with " + std::to_string(members) + " elements";
    const std::optional<std::string> reads;
    const std::optional<std::string> fails = "";

    std::vector<ReadCase> cases;
    cases.push_back({"object form", shape.valid, reads});
    cases.push_back({"longest array form", as_array(shape.valid, shape.order, members), reads});
    cases.push_back(
        {"shortest array form", as_array(shape.valid, shape.order, shape.shortest_array), reads});
    // With a shortest length of 0 there is no shorter array, and the unsigned subtraction would
    // wrap. For five members and a shortest length of 3, arrays of 3 and 5 read, while 2 and 6
    // fail with their length in the message.
    if (shape.shortest_array > 0) {
        cases.push_back(
            {"array one element short",
             as_array(shape.valid, shape.order, shape.shortest_array - 1),
             ("invalid length " + std::to_string(shape.shortest_array - 1) + ", " + length_error)});
    }
    json::Value too_long = as_array(shape.valid, shape.order, members);
    too_long.push_back("extra");
    cases.push_back(
        {"array one element too many", too_long,
         ("invalid length " + std::to_string(members + 1) + ", expected fewer elements in array")});
    cases.push_back({"unknown member", with(shape.valid, "zzUnknown", json::Value::array({1})),
                     shape.ignores_unknown ? reads : fails});
    cases.push_back({"bare string", "text",
                     ("invalid type: string \"text\", expected struct " + shape.type_name)});
    for (const std::string& name : shape.order) {
        // Missing and null are judged separately: a member may be allowed to be absent and still
        // have to reject null.
        const bool missing_ok = shape.may_be_missing.contains(name);
        cases.push_back(
            {"missing " + name, without(shape.valid, name),
             missing_ok ? reads : std::optional<std::string>("missing field `" + name + "`")});
        // A member that takes any value takes null as well, without being listed twice.
        const bool null_ok = shape.accepts_null.contains(name) || shape.any_value.contains(name);
        cases.push_back(
            {"null " + name, with(shape.valid, name, nullptr), null_ok ? reads : fails});
        // No JSON kind is wrong for a member that takes any value, so it gets no such case.
        if (!shape.any_value.contains(name)) {
            cases.push_back({"wrong type " + name,
                             with(shape.valid, name, wrong_kind(shape.valid.at(name))), fails});
        }
    }
    return cases;
}

} // namespace corvanthel::test
