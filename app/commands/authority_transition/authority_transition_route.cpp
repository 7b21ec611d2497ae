/*
 * Keeps the binding between the actor a session leaves and the one it moves to, as a write-once
 * Keychain item per app instance. Retaining builds the binding from the session before the move
 * plus the expected replacement, checks it and writes it; loading parses the item and applies the
 * same check again. Matching then tells whether a given session is the replacement. The entry
 * lookup and write-once helper also serve the completion evidence, as does the attestation check
 * at the end.
 */
#include "commands/authority_transition/authority_transition_route.hpp"

#include "corvanthel/credential_store/credential_store.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view route_scope_invalid =
    "The authority transition application scope is invalid.";
constexpr std::string_view route_unavailable =
    "Protected authority transition routing is unavailable.";
constexpr std::string_view route_invalid = "Protected authority transition routing is invalid.";

// Built once, on first use. Unknown members are refused, so renaming or removing a field here
// makes bindings already in the Keychain unreadable.
const json::Record<AuthorityTransitionRouteBinding>& route_binding_record() {
    using B = AuthorityTransitionRouteBinding;
    static const auto record = [] {
        json::Record<B> r("AuthorityTransitionRouteBinding",
                          json::RecordOptions{.unknown = json::UnknownMembers::Refuse,
                                              .forms = json::Forms::ObjectOrArray});
        r.field("contract", &B::contract)
            .field("principalId", &B::principal_id)
            .field("accountSpaceId", &B::account_space_id)
            .field("applicationId", &B::application_id)
            .field("appInstanceId", &B::app_instance_id)
            .field("oldActorOrigin", &B::old_actor_origin)
            .field("oldActorRegistrationId", &B::old_actor_registration_id)
            .field("newActorOrigin", &B::new_actor_origin)
            .field("newActorRegistrationId", &B::new_actor_registration_id)
            .field("newActorRuntimeId", &B::new_actor_runtime_id)
            .field("requestDigest", &B::request_digest);
        return r;
    }();
    return record;
}

// Wider than the evidence identifier rule by "+" and "@", which an app instance id may therefore
// contain.
bool route_scope_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
}

// The same rule as evidence_identifier. The evidence code is built on this one, so the rule is
// written out in both places and a change has to be made twice.
bool route_evidence_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '_')) {
            return false;
        }
    }
    return true;
}

// 64 digits are the 32 bytes of a SHA-256 hash. Upper-case digits are refused, which leaves one
// spelling per hash.
bool route_lower_hex64(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The sign is tested before the unsigned read, since -1 read as unsigned would be a huge positive
// number. So -1 fails the signed test, 0 fails the last one, and 1.5 is not an integer at all. A
// missing member arrives as null and is refused.
bool route_positive_integer(const json::Value* value) {
    return value != nullptr && value->is_number_integer() &&
           (value->is_number_unsigned() || value->get<std::int64_t>() > 0) &&
           value->get<std::uint64_t>() > 0;
}

} // namespace

// Requires two different origins, so a binding from an actor to itself is not valid. The
// application must be this product's own, whatever the session said.
bool AuthorityTransitionRouteBinding::valid() const {
    return contract == route_contract && !principal_id.empty() && !account_space_id.empty() &&
           application_id == desktop_application_id && !app_instance_id.empty() &&
           authority_transition::exact_transition_origin(old_actor_origin) &&
           !old_actor_registration_id.empty() &&
           authority_transition::exact_transition_origin(new_actor_origin) &&
           new_actor_origin != old_actor_origin && !new_actor_registration_id.empty() &&
           !new_actor_runtime_id.empty() && authority_transition::hash(request_digest);
}

// Includes valid(), so callers need no separate check. Only the new side is compared with the
// session: for a move from A to B, a session on A does not match, and one on B matches if its
// registration id and the account fields agree too.
bool AuthorityTransitionRouteBinding::matches_replacement(
    const DesktopLinkedSession& session) const {
    return valid() && principal_id == session.principal_id &&
           account_space_id == session.account_space_id &&
           application_id == session.application_id && app_instance_id == session.app_instance_id &&
           new_actor_origin == session.actor_base_url &&
           new_actor_registration_id == session.actor_registration_id;
}

// Reads the form only; the loader calls valid() on the result.
std::expected<AuthorityTransitionRouteBinding, json::JsonError>
read_route_binding_text(std::string_view text) {
    return route_binding_record().read_text(text);
}

std::expected<std::string, json::JsonError>
write_route_binding(const AuthorityTransitionRouteBinding& binding) {
    return json::write_compact(route_binding_record().write(binding));
}

// Guards the text that becomes part of a Keychain account name: 1 to 256 bytes from the allowed
// set. A scope "app-1" gives the route prefix followed by ":app-1", and a scope with a space or a
// slash is refused.
std::expected<std::string, std::string> authority_transition_route_account(std::string_view scope) {
    if (scope.empty() || scope.size() > 256) {
        return std::unexpected(std::string(route_scope_invalid));
    }
    for (char c : scope) {
        if (!route_scope_byte(c)) {
            return std::unexpected(std::string(route_scope_invalid));
        }
    }
    return std::string(route_account_prefix) + ":" + std::string(scope);
}

std::expected<AuthorityTransitionRouteEntry, std::string>
authority_transition_route_entry(std::string_view scope,
                                 std::shared_ptr<platform::Keychain> keychain) {
    // The scope is checked first, so a bad one fails without the default Keychain being asked for.
    auto account = authority_transition_route_account(scope);
    if (!account) {
        return std::unexpected(account.error());
    }
    if (!keychain) {
        keychain = platform::default_keychain();
    }
    // Still null after the fallback means there is no store at all. Entries returned from here
    // hold a keychain that can be dereferenced, as the write-once helper does without a check.
    if (!keychain) {
        return std::unexpected(std::string(route_unavailable));
    }
    return AuthorityTransitionRouteEntry{.keychain = std::move(keychain),
                                         .account = std::move(*account)};
}

// Turns each refusal into the caller's own sentence, so route and evidence share one way of
// writing but report in their own words.
std::expected<void, std::string> retain_write_once(const AuthorityTransitionRouteEntry& entry,
                                                   std::string_view text,
                                                   const WriteOnceTexts& texts) {
    auto kept = keep_write_once(*entry.keychain, desktop_application_id, entry.account, text);
    if (kept) {
        return {};
    }
    switch (kept.error()) {
    case WriteOnceRefusal::Different:
        return std::unexpected(std::string(texts.different));
    case WriteOnceRefusal::NotWritten:
        return std::unexpected(std::string(texts.not_written));
    case WriteOnceRefusal::NotVerified:
        return std::unexpected(std::string(texts.not_verified));
    // Leaves the switch for the return below, which also answers for a value that has no case.
    case WriteOnceRefusal::Unavailable:
        break;
    }
    return std::unexpected(std::string(texts.unavailable));
}

std::expected<void, std::string> retain_authority_transition_route(
    const authority_transition::AuthorityTransitionExpectation& expected,
    const DesktopLinkedSession& session, std::shared_ptr<platform::Keychain> keychain) {
    // The session must be the one from before the move, because its actor becomes the old side.
    // Passing the replacement session would make both origins equal, and the check below would
    // refuse the binding.
    const AuthorityTransitionRouteBinding binding{
        .contract = std::string(route_contract),
        .principal_id = session.principal_id,
        .account_space_id = session.account_space_id,
        .application_id = session.application_id,
        .app_instance_id = session.app_instance_id,
        .old_actor_origin = session.actor_base_url,
        .old_actor_registration_id = session.actor_registration_id,
        .new_actor_origin = expected.new_actor_base_url,
        .new_actor_registration_id = expected.new_actor_registration_id,
        .new_actor_runtime_id = expected.new_actor_runtime_id,
        .request_digest = expected.request_digest,
    };
    // Refused before the Keychain is touched, since a wrong item could not be overwritten here
    // later.
    if (!binding.valid()) {
        return std::unexpected(std::string("The validated authority transition route is invalid."));
    }
    auto text = write_route_binding(binding);
    if (!text) {
        return std::unexpected(std::string(route_invalid));
    }
    auto entry = authority_transition_route_entry(session.app_instance_id, std::move(keychain));
    if (!entry) {
        return std::unexpected(entry.error());
    }
    // The account depends only on the app instance, so a second move of the same instance to
    // another actor meets the item of the first.
    return retain_write_once(
        *entry, *text,
        {.unavailable = route_unavailable,
         .different = "Another authority transition route is already retained.",
         .not_written = "Protected authority transition routing could not be retained.",
         .not_verified = "Protected authority transition routing could not be verified."});
}

std::expected<std::optional<AuthorityTransitionRouteBinding>, std::string>
load_authority_transition_route(std::string_view scope,
                                std::shared_ptr<platform::Keychain> keychain) {
    auto entry = authority_transition_route_entry(scope, std::move(keychain));
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto stored = entry->keychain->get(desktop_application_id, entry->account);
    if (!stored) {
        // Missing is the normal state before any transition and gives an empty optional. Any other
        // failure is an error, so callers do not mistake an unreadable route for none.
        if (stored.error().code == platform::KeychainError::Missing) {
            return std::optional<AuthorityTransitionRouteBinding>{};
        }
        return std::unexpected(std::string(route_unavailable));
    }
    auto binding = read_route_binding_text(stored->view());
    // A stored item that parses but breaks the binding's rules is an error too, never an absent
    // route.
    if (!binding || !binding->valid()) {
        return std::unexpected(std::string(route_invalid));
    }
    return std::optional<AuthorityTransitionRouteBinding>(std::move(*binding));
}

std::expected<bool, std::string>
has_authority_transition_route(const DesktopLinkedSession& session,
                               std::shared_ptr<platform::Keychain> keychain) {
    auto binding = load_authority_transition_route(session.app_instance_id, std::move(keychain));
    if (!binding) {
        return std::unexpected(binding.error());
    }
    // False covers both no route and a route that names another session; a failed lookup is an
    // error instead.
    return binding->has_value() && (*binding)->matches_replacement(session);
}

// Checks the form of the attestation and its application id. The signature is decoded and
// measured, not compared with a key, and the times are not compared with the clock.
bool routing_attestation_valid(std::string_view attestation, std::string_view application_id) {
    auto value = json::parse(attestation);
    // Exactly three members, and the three looked up below are all required, so an extra one is
    // refused. The count of six for the claims works the same way.
    if (!value || !value->is_object() || value->size() != 3) {
        return false;
    }
    const json::Value* version = json::member(*value, "version");
    if (version == nullptr || *version != "corvanthel-native-session-route-v1") {
        return false;
    }
    // The type is tested before get_ref, which throws when the value is not a string.
    const json::Value* signature = json::member(*value, "signature");
    if (signature == nullptr || !signature->is_string()) {
        return false;
    }
    const auto& signature_text = signature->get_ref<const std::string&>();
    auto bytes = encoding::base64_decode(signature_text);
    // 64 bytes are 22 groups of three, the last one incomplete, and 22 times 4 gives 88 characters
    // with padding. The length test therefore refuses an unpadded spelling of 86.
    if (signature_text.size() != 88 || !bytes || bytes->size() != 64) {
        return false;
    }
    const json::Value* claims = json::member(*value, "claims");
    if (claims == nullptr || !claims->is_object() || claims->size() != 6) {
        return false;
    }
    const json::Value* app = json::member(*claims, "applicationId");
    if (app == nullptr || !app->is_string() ||
        app->get_ref<const std::string&>() != application_id) {
        return false;
    }
    // Must be a lower-case SHA-256 in hex; it is not compared with the session's bearer here.
    const json::Value* bearer = json::member(*claims, "bearerSha256");
    if (bearer == nullptr || !bearer->is_string() ||
        !route_lower_hex64(bearer->get_ref<const std::string&>())) {
        return false;
    }
    const json::Value* expires = json::member(*claims, "expiresAt");
    const json::Value* issued = json::member(*claims, "issuedAt");
    if (!route_positive_integer(expires) || !route_positive_integer(issued)) {
        return false;
    }
    for (std::string_view name : {"issuerKeyId", "realmId"}) {
        const json::Value* id = json::member(*claims, name);
        if (id == nullptr || !id->is_string() ||
            !route_evidence_identifier(id->get_ref<const std::string&>())) {
            return false;
        }
    }
    // Both were shown to be positive integers above, so the unsigned reads keep their values.
    // Issued 100 and expiring 101 passes; equal times are refused.
    return issued->get<std::uint64_t>() < expires->get<std::uint64_t>();
}

} // namespace corvanthel::app
