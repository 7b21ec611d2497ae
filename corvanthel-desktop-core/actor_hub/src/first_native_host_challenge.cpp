/*
 * Turns a host key or a presence request into ordered JSON by passing it to encode_json unchanged.
 */
#include "corvanthel/actor_hub/first_native_host_challenge.hpp"

namespace corvanthel {

json::OrderedValue write_host_key(const FirstNativeLantroveHostKey& key) {
    return encode_json(key);
}

json::OrderedValue write_presence_request(const FirstNativeLantroveHostPresenceRequest& request) {
    return encode_json(request);
}

} // namespace corvanthel
