// The pull reader against the tree reader over arbitrary text: whatever the pull
// reader reads, the tree reader (parse, then read) reads to the same record,
// under both repeated-member rules and a small depth bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace {

using namespace corvanthel;

// Mixes a required member, a narrow unsigned number and a signed list, so that range and sign
// handling are compared as well.
struct Inner {
    std::string name;
    std::uint8_t small = 0;
    std::vector<std::int64_t> signed_numbers;
    bool operator==(const Inner&) const = default;
};

// Built once and then shared by the tree reader, the pull reader and the writer below. A mismatch
// therefore cannot come from two differing descriptions of the same record.
const json::Record<Inner>& inner_record() {
    static const auto record = json::Record<Inner>("Inner")
                                   .field("name", &Inner::name)
                                   .field_or_default("small", &Inner::small)
                                   .field_optional("signedNumbers", &Inner::signed_numbers);
    return record;
}

json::DecodeResult decode_json(const json::Value& value, Inner& out) {
    return inner_record().read_into(value, out);
}
bool pull_json(json::PullReader& r, Inner& out) {
    return inner_record().pull_into(r, out);
}
json::OrderedValue encode_json(const Inner& inner) {
    return inner_record().write(inner);
}

struct Outer {
    std::string text;
    bool flag = false;
    std::uint64_t count = 0;
    std::uint32_t medium = 0;
    std::optional<std::string> maybe;
    std::vector<Inner> inners;
    std::optional<Inner> one;
    json::Value any;
    double number = 0;
    std::string checked;
    // Written out by hand because the free-form member is compared with json::same_value; a new
    // member must be added here too, or differences in it go unnoticed.
    bool operator==(const Outer& o) const {
        return text == o.text && flag == o.flag && count == o.count && medium == o.medium &&
               maybe == o.maybe && inners == o.inners && one == o.one &&
               json::same_value(any, o.any) && number == o.number && checked == o.checked;
    }
};

const json::Record<Outer>& outer_record() {
    static const auto record =
        json::Record<Outer>("Outer")
            .field("text", &Outer::text)
            .field_or_default("flag", &Outer::flag)
            .field_or_default("count", &Outer::count)
            .field_or_default("medium", &Outer::medium)
            .field_or_default("maybe", &Outer::maybe)
            .field_or_default("inners", &Outer::inners)
            .field_or_default("one", &Outer::one)
            .field_or_default("any", &Outer::any)
            .field_or_default("number", &Outer::number)
            .field_with(
                "checked", &Outer::checked,
                [](const json::Value& v, std::string& out) -> json::DecodeResult {
                    // The type test comes first because get_ref needs a string. The limit counts
                    // bytes: "abc" passes, "abcd" is refused.
                    if (!v.is_string() || v.get_ref<const std::string&>().size() > 3) {
                        return std::unexpected(json::JsonError{"too long"});
                    }
                    out = v.get_ref<const std::string&>();
                    return {};
                },
                true);
    return record;
}

// The check runs in one direction only. Text the pull reader refuses ends the comparison, even if
// the tree reader would take it.
void compare(std::string_view text, json::ParseOptions options) {
    auto pulled = outer_record().pull_text(text, options);
    if (!pulled) {
        return;
    }
    // The same options must go to both readers, or differing rules on repeats or depth would look
    // like a mismatch.
    auto value = json::parse(text, options);
    if (!value) {
        __builtin_trap(); // the pull reader took text the parser refuses
    }
    auto read = outer_record().read(*value);
    if (!read || !(*read == *pulled)) {
        __builtin_trap(); // the pull reader read something else
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    compare(text, {});
    compare(text, {.duplicates = json::Duplicates::Refuse});
    // A full record nests four containers: the outer object, the inners array, an inner object and
    // its number list. A bound of 3 therefore lies close to the shapes this record can take.
    compare(text, {.max_depth = 3});
    return 0;
}
