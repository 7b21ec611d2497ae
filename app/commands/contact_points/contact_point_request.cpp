/*
 * Turns the JSON argument of a contact-point call into a ContactPointRequest, or into an error
 * text naming the first fault found. One table ties each action name to the fields it takes, and
 * both accepted forms, object and array, are checked against it. The action is resolved first,
 * since it decides which fields are legal; then each given value goes through one shared field
 * reader into the request. A request is returned only when the action's fields were all present
 * and decoded and nothing extra was given.
 */
#include "commands/contact_points/contact_point_request.hpp"

#include <array>
#include <optional>
#include <span>

#include "corvanthel/contact_points/contact_codecs.hpp"

namespace corvanthel::app {

namespace {

enum class RequestField : std::uint8_t {
    SubjectId,
    Scope,
    Points,
    ExpiresAt,
    OperationId,
    DisplayedReviewDigest,
    Confirmation,
};

// One row of the action table. The order of `fields` is part of the input format: the array form
// assigns values by this position, and the error texts list names in the same order, so reordering
// a row changes what callers must send.
struct ActionShape {
    ContactAction action;
    std::string_view name;
    // Used in the array form's too-short message, where it follows "ContactPointRequest::".
    std::string_view variant;
    std::vector<RequestField> fields;
};

const std::vector<ActionShape>& action_shapes() {
    using F = RequestField;
    using A = ContactAction;
    // Built once and kept for the life of the program, so the pointers action_of hands out into it
    // stay valid. An action without a row here is refused as an unknown variant.
    static const std::vector<ActionShape> shapes{
        {A::List, "list", "List", {}},
        {A::Read, "read", "Read", {F::SubjectId, F::Scope}},
        {A::VerificationMaterial,
         "verification_material",
         "VerificationMaterial",
         {F::SubjectId, F::Scope}},
        {A::PrepareEnroll,
         "prepare_enroll",
         "PrepareEnroll",
         {F::SubjectId, F::Scope, F::Points, F::ExpiresAt}},
        {A::PrepareAdvance,
         "prepare_advance",
         "PrepareAdvance",
         {F::SubjectId, F::Scope, F::Points, F::ExpiresAt}},
        {A::PrepareRehome,
         "prepare_rehome",
         "PrepareRehome",
         {F::SubjectId, F::Scope, F::Points, F::ExpiresAt}},
        {A::PrepareRevoke, "prepare_revoke", "PrepareRevoke", {F::SubjectId, F::Scope}},
        {A::Apply, "apply", "Apply", {F::OperationId, F::DisplayedReviewDigest, F::Confirmation}},
        {A::Retry, "retry", "Retry", {F::OperationId}},
        {A::Cancel, "cancel", "Cancel", {F::OperationId}},
        {A::DiscardRetained, "discard_retained", "DiscardRetained", {F::Confirmation}},
    };
    return shapes;
}

std::string_view field_name(RequestField field) {
    switch (field) {
    case RequestField::SubjectId:
        return "subjectId";
    case RequestField::Scope:
        return "scope";
    case RequestField::Points:
        return "points";
    case RequestField::ExpiresAt:
        return "expiresAt";
    case RequestField::OperationId:
        return "operationId";
    case RequestField::DisplayedReviewDigest:
        return "displayedReviewDigest";
    case RequestField::Confirmation:
        return "confirmation";
    }
    // Reached only by a value outside the enumerators; the switch covers them all.
    return {};
}

json::JsonError request_fault(std::string message) {
    return json::JsonError{std::move(message)};
}

// Finds the table row by exact, case-sensitive name. On success the pointer is never null and the
// caller doesn't own it.
std::expected<const ActionShape*, json::JsonError> action_of(const json::Value& value) {
    if (!value.is_string()) {
        return std::unexpected(json::invalid_type(value, "variant identifier"));
    }
    const auto& name = value.get_ref<const std::string&>();
    for (const auto& shape : action_shapes()) {
        if (shape.name == name) {
            return &shape;
        }
    }
    // The list of known names is put together only on failure, in table order: `list`, `read` and
    // so on, each in backquotes.
    std::string known;
    for (const auto& shape : action_shapes()) {
        known += known.empty() ? "`" : ", `";
        known += shape.name;
        known += '`';
    }
    return std::unexpected(
        request_fault("unknown variant `" + name + "`, expected one of " + known));
}

// The wording depends on the number of fields: none for "list", a single name for "retry",
// "`subjectId` or `scope`" for "read", and "one of" with a comma list from three up.
std::string unknown_field_text(const ActionShape& shape, std::string_view name) {
    std::string text = "unknown field `" + std::string(name) + "`, ";
    if (shape.fields.empty()) {
        return text + "there are no fields";
    }
    text += "expected ";
    const auto quoted = [](RequestField f) { return "`" + std::string(field_name(f)) + "`"; };
    if (shape.fields.size() == 1) {
        return text + quoted(shape.fields[0]);
    }
    if (shape.fields.size() == 2) {
        return text + quoted(shape.fields[0]) + " or " + quoted(shape.fields[1]);
    }
    text += "one of ";
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        text += (i == 0 ? "" : ", ") + quoted(shape.fields[i]);
    }
    return text;
}

std::string element_count_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// Decodes one value into the request member that belongs to the field. Both forms call it, so a
// value is held to the same rules whether it came by name or by position.
json::DecodeResult read_request_field(RequestField field, const json::Value& value,
                                      ContactPointRequest& out) {
    switch (field) {
    case RequestField::SubjectId:
        return json::decode_json(value, out.subject_id);
    case RequestField::OperationId:
        return json::decode_json(value, out.operation_id);
    case RequestField::DisplayedReviewDigest:
        return json::decode_json(value, out.displayed_review_digest);
    case RequestField::Confirmation:
        return json::decode_json(value, out.confirmation);
    case RequestField::ExpiresAt:
        return json::decode_json(value, out.expires_at);
    case RequestField::Scope: {
        auto scope = contact_points::read_request_scope(value);
        if (!scope) {
            return std::unexpected(scope.error());
        }
        out.scope = std::move(*scope);
        return {};
    }
    case RequestField::Points: {
        auto points = contact_points::read_request_points(value);
        if (!points) {
            return std::unexpected(points.error());
        }
        out.points = std::move(*points);
        return {};
    }
    }
    return {};
}

std::expected<ContactPointRequest, json::JsonError> read_object_form(const json::Value& value) {
    const json::Value* action = json::member(value, "action");
    if (action == nullptr) {
        return std::unexpected(request_fault("missing field `action`"));
    }
    auto shape = action_of(*action);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    ContactPointRequest out;
    out.action = (*shape)->action;
    const auto& fields = (*shape)->fields;
    // Runs parallel to `fields`. Presence has to be tracked apart from the request, because an
    // absent field and a given empty string or 0 leave the same value there.
    std::vector<bool> given(fields.size(), false);
    // A parsed object holds its members in byte order of their names, the order faults are found
    // in.
    for (const auto& [name, member] : value.items()) {
        // No row lists "action" as a field, so without this skip the tag itself would be reported
        // as unknown.
        if (name == "action") {
            continue;
        }
        std::size_t index = 0;
        while (index < fields.size() && field_name(fields[index]) != name) {
            ++index;
        }
        // The search ran off the end, so the name isn't a field of this action, even if another
        // action takes it. This must come before `fields[index]` is used below.
        if (index == fields.size()) {
            return std::unexpected(request_fault(unknown_field_text(**shape, name)));
        }
        if (auto read = read_request_field(fields[index], member, out); !read) {
            return std::unexpected(read.error());
        }
        given[index] = true;
    }
    // Runs after the members are read, so an unknown or badly typed member is reported ahead of a
    // missing one. Among several missing fields, the first in table order is named.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!given[i]) {
            return std::unexpected(
                request_fault("missing field `" + std::string(field_name(fields[i])) + "`"));
        }
    }
    return out;
}

std::expected<ContactPointRequest, json::JsonError> read_array_form(const json::Value& value) {
    if (value.empty()) {
        return std::unexpected(request_fault("missing field `action`"));
    }
    auto shape = action_of(value[0]);
    if (!shape) {
        return std::unexpected(shape.error());
    }
    ContactPointRequest out;
    out.action = (*shape)->action;
    const auto& fields = (*shape)->fields;
    // Elements after the action name. The empty array was turned away above, so the subtraction
    // can't wrap around.
    const std::size_t given = value.size() - 1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The count reported is the number of fields read so far. For ["read", "a"], `given` is 1:
        // "a" is read as subjectId, then i = 1 stops with "invalid length 1" and "Read with 2
        // elements".
        if (i >= given) {
            return std::unexpected(
                request_fault("invalid length " + std::to_string(i) + ", expected struct variant " +
                              "ContactPointRequest::" + std::string((*shape)->variant) + " with " +
                              element_count_text(fields.size())));
        }
        if (auto read = read_request_field(fields[i], value[i + 1], out); !read) {
            return std::unexpected(read.error());
        }
    }
    // Surplus elements are refused only once the expected ones have decoded, so a bad field value
    // is reported first. ["list", 5] gives "invalid length 1, expected 0 elements in sequence".
    if (given > fields.size()) {
        return std::unexpected(request_fault("invalid length " + std::to_string(given) +
                                             ", expected " + element_count_text(fields.size()) +
                                             " in sequence"));
    }
    return out;
}

} // namespace

std::expected<ContactPointRequest, json::JsonError>
read_contact_point_request(const json::Value& value) {
    if (value.is_object()) {
        return read_object_form(value);
    }
    if (value.is_array()) {
        return read_array_form(value);
    }
    return std::unexpected(json::invalid_type(value, "internally tagged enum ContactPointRequest"));
}

} // namespace corvanthel::app
