// The vault's keyed collections: a JSON object whose member names are the keys,
// read strictly value by value and written in no particular order.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <string>
#include <unordered_map>

namespace corvanthel::account_service {

template <class T> struct RecordMap : std::unordered_map<std::string, T> {
    using std::unordered_map<std::string, T>::unordered_map;
};

template <class T> json::DecodeResult decode_json(const json::Value& value, RecordMap<T>& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "a map"));
    }
    out.clear();
    for (auto it = value.begin(); it != value.end(); ++it) {
        T item{};
        using json::decode_json;
        if (auto r = decode_json(it.value(), item); !r) {
            return r;
        }
        out.emplace(it.key(), std::move(item));
    }
    return {};
}

// Gives up on a repeated key, which the tree reader resolves by keeping the last.
template <json::Pullable T> bool pull_json(json::PullReader& r, RecordMap<T>& out) {
    if (!r.begin_object()) {
        return false;
    }
    out.clear();
    std::string key;
    while (r.member(key)) {
        T item{};
        using json::pull_json;
        if (!pull_json(r, item) || !out.try_emplace(key, std::move(item)).second) {
            return r.give_up();
        }
    }
    return !r.failed();
}

template <class T> json::OrderedValue encode_json(const RecordMap<T>& map) {
    json::OrderedValue object = json::OrderedValue::object();
    for (const auto& [key, item] : map) {
        using json::encode_json;
        object[key] = encode_json(item);
    }
    return object;
}

template <json::TextWritable T> void write_text(json::TextWriter& w, const RecordMap<T>& map) {
    w.begin_object();
    for (const auto& [key, item] : map) {
        using json::write_text;
        w.key(key);
        write_text(w, item);
    }
    w.end_object();
}

} // namespace corvanthel::account_service
