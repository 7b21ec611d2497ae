/*
 * Tracks an account alignment from its creation answer to a linked session. A checked answer
 * becomes a DesktopPendingAlignment, kept as JSON in the enrollment's store under a name built
 * from the app instance id. complete_lantrove_alignment loads that record, fetches the session
 * from the same base URL and, once it is approved, signs a consumption proof, posts it and
 * exchanges the returned assertion. The stored record is what links creation to completion, so it
 * stays while approval is awaited and is cleared once the alignment ends. Proofs are line-based
 * texts, so the order of the values is part of what gets signed.
 */
#include "corvanthel/gateway_enrollment/host_alignment.hpp"

#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/device_account_bootstrap.hpp"
#include "corvanthel/gateway_enrollment/session_exchange.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;
using namespace std::chrono_literals;

// Returns the unexpected wrapper rather than a bare error, so functions with different value types
// can all return it directly.
std::unexpected<DesktopCoreError> alignment_invalid_bootstrap() {
    return std::unexpected(DesktopCoreError(Kind::InvalidAlignmentBootstrap));
}

// Order matters here: validation requires the leading entries by index and treats the last four,
// consumeChallenge, decidedAt, revokedAt and consumedAt, as optional. A new required name must go
// before consumeChallenge and raise the count below, while a new optional one goes at the end.
constexpr std::array<std::string_view, 24> session_members = {"contractFamily",
                                                              "contractVersion",
                                                              "alignmentSessionId",
                                                              "rendezvousNonceHash",
                                                              "initiatorSurface",
                                                              "approverSurface",
                                                              "requestedOutcome",
                                                              "targetAppInstanceId",
                                                              "targetApplicationIdentity",
                                                              "targetPublicKey",
                                                              "targetPublicKeyHash",
                                                              "audience",
                                                              "runtimeFamilies",
                                                              "state",
                                                              "actorRef",
                                                              "actorRuntimeId",
                                                              "actorTrustKeyRef",
                                                              "rendezvousSignature",
                                                              "createdAt",
                                                              "expiresAt",
                                                              "consumeChallenge",
                                                              "decidedAt",
                                                              "revokedAt",
                                                              "consumedAt"};
// The first 20 are required.
constexpr std::size_t required_session_members = 20;

// Checked with exact_members, so a missing name and an extra one both reject the rendezvous. The
// order has no effect.
constexpr std::array<std::string_view, 10> rendezvous_members = {
    "contractFamily", "contractVersion", "alignmentSessionId", "rendezvousNonce",
    "actorRef",       "actorRuntimeId",  "actorTrustKeyRef",   "targetPublicKeyHash",
    "expiresAt",      "actorSignature"};

// The furthest ahead of now that the expiry of a newly created session may lie, with the limit
// itself allowed.
constexpr std::chrono::seconds created_alignment_window{300};

// One table serves both reading and writing, so the two cannot drift apart. Changing a name here
// changes the JSON kept in the store. The static is built on first use, and the language makes
// that initialization thread-safe.
const json::Record<DesktopPendingAlignment>& alignment_pending_record() {
    static const auto record = [] {
        using P = DesktopPendingAlignment;
        json::Record<P> r("DesktopPendingAlignment");
        r.field("contract", &P::contract)
            .field("actorBaseUrl", &P::actor_base_url)
            .field("alignmentSessionId", &P::alignment_session_id)
            .field("rendezvousNonce", &P::rendezvous_nonce)
            .field("deepLink", &P::deep_link)
            .field("shortCode", &P::short_code)
            .field("expiresAt", &P::expires_at)
            .field("runtimeFamilies", &P::runtime_families);
        return r;
    }();
    return record;
}

// The nonce and the actor base URL get no member of their own in the status, although the deep
// link built at creation carries the nonce as a parameter.
const json::Record<DesktopAlignmentStatus>& alignment_status_record() {
    static const auto record = [] {
        using S = DesktopAlignmentStatus;
        json::Record<S> r("DesktopAlignmentStatus");
        r.field("alignmentSessionId", &S::alignment_session_id)
            .field("state", &S::state)
            .field("deepLink", &S::deep_link)
            .field("shortCode", &S::short_code)
            .field("expiresAt", &S::expires_at);
        return r;
    }();
    return record;
}

// A line break inside a value would let one field pass for two in the signed text: "a\nb" would
// take up two lines and shift those after it. An empty value is refused too, so a blank line never
// stands for a field.
bool proof_value(std::string_view value) {
    return !value.empty() && value.find_first_of("\r\n") == std::string_view::npos;
}

// The empty test is needed because all_of is true for an empty range, so a list with no families
// would otherwise pass.
bool identifier_list(const std::vector<std::string>& families) {
    return !families.empty() && std::ranges::all_of(families, [](const std::string& family) {
        return is_identifier(family);
    });
}

// The contract line, the values (each non-empty, single-line), then the families.
std::expected<std::string, DesktopCoreError>
alignment_proof_text(std::string_view contract, const std::vector<std::string>& values,
                     const std::vector<std::string>& families) {
    // One bad value fails the whole text instead of being skipped, because a line's meaning comes
    // from its position. The contract is not tested here; both callers pass a literal.
    if (!std::ranges::all_of(values, proof_value) || !identifier_list(families)) {
        return alignment_invalid_bootstrap();
    }
    std::vector<std::string> lines{std::string(contract)};
    lines.insert(lines.end(), values.begin(), values.end());
    // Families go last because their number varies. With the values before them fixed in number,
    // each of those keeps the same line whatever families are listed.
    lines.insert(lines.end(), families.begin(), families.end());
    return signed_lines(lines);
}

// A non-empty single-line string member.
std::optional<std::string> proof_member(const json::Value& object, std::string_view name) {
    auto value = line_value(object, name);
    // An empty string is treated like a missing member, so callers can use a single test for both.
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return value;
}

// False covers an absent challenge, one that is not a string and one that is not an identifier, so
// a false result alone does not say that the member is missing.
bool well_formed_challenge(const json::Value& session) {
    const json::Value* challenge = json::member(session, "consumeChallenge");
    return challenge != nullptr && challenge->is_string() &&
           is_identifier(challenge->get_ref<const std::string&>());
}

// Equal size plus the presence of each name rules out extra members, provided the names are
// distinct, as they are in both lists used here. For three names, an object of four members fails
// on size, and one of three with a misspelled name fails on the lookup.
bool exact_members(const json::Value& object, std::span<const std::string_view> names) {
    if (!object.is_object() || object.size() != names.size()) {
        return false;
    }
    return std::ranges::all_of(names, [&](std::string_view name) { return object.contains(name); });
}

// The hyphen counts towards the eight characters and may stand anywhere. "ABCD-123" passes, while
// "abcd-123" fails on its lowercase letters.
bool is_short_code(std::string_view code) {
    return code.size() == 8 && std::ranges::all_of(code, [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

// Storing, loading and deleting all build the entry name here, so they agree on one entry for each
// app instance id.
std::string pending_account(const DesktopLantroveGatewayEnrollment& enrollment) {
    return std::string(pending_alignment_account_prefix) + enrollment.app_instance_id();
}

// The keychain refuses empty names and names holding a NUL byte.
bool valid_entry_names(const DesktopLantroveGatewayEnrollment& enrollment) {
    // The account is tested after the prefix is joined on, so the exact name handed to the store
    // is the one checked.
    const std::string account = pending_account(enrollment);
    return !enrollment.application_id().empty() &&
           enrollment.application_id().find('\0') == std::string::npos &&
           account.find('\0') == std::string::npos;
}

// Needs valid_entry_names to hold already; both callers test it first.
void delete_pending(const DesktopLantroveGatewayEnrollment& enrollment) {
    // A failed deletion changes nothing the caller could act on.
    (void)enrollment.store().remove(enrollment.application_id(), pending_account(enrollment));
}

// The tail goes between the id and the query: "/consume" gives the id, then "/consume?nonce=" and
// the encoded nonce. The id is inserted without encoding, which relies on
// pending_alignment_is_valid having accepted it as an identifier when the record was loaded.
std::string session_path(const DesktopPendingAlignment& pending, std::string_view tail) {
    return std::string(alignment_sessions_path) + pending.alignment_session_id + std::string(tail) +
           "?nonce=" + form_urlencode(pending.rendezvous_nonce);
}

} // namespace

// Only turns text into a record. Whether the content is usable and unexpired is decided separately
// by pending_alignment_is_valid, which load_pending_alignment calls right after this.
std::expected<DesktopPendingAlignment, json::JsonError>
read_desktop_pending_alignment_text(std::string_view text) {
    return alignment_pending_record().read_text(text);
}

std::expected<std::string, json::JsonError>
write_desktop_pending_alignment(const DesktopPendingAlignment& record) {
    return json::write_compact(alignment_pending_record().write(record));
}

// Decides whether a record read back may still be used. The base URL is not looked at here,
// because complete_lantrove_alignment compares it with the client's.
bool pending_alignment_is_valid(const DesktopPendingAlignment& record, rfc3339::Instant now) {
    auto expires = rfc3339::parse(record.expires_at);
    // The parsed expiry is tested first because its instant is read later in the same chain. The
    // comparison is strict, so a record expiring exactly at now is already invalid.
    return expires && record.contract == pending_alignment_contract &&
           is_identifier(record.alignment_session_id) && is_identifier(record.rendezvous_nonce) &&
           identifier_list(record.runtime_families) && expires->instant > now &&
           record.deep_link.size() >= alignment_deep_link_prefix.size() + 1 &&
           record.deep_link.starts_with(std::string(alignment_deep_link_prefix) + "?");
}

std::string DesktopAlignmentStatus::body() const {
    // If writing fails, the caller still gets JSON text, an empty object, rather than an error.
    return json::write_compact(alignment_status_record().write(*this)).value_or("{}");
}

// The state is passed in because the pending record has none. It is either the word the session
// reported or "session_ready" once completion has succeeded.
DesktopAlignmentStatus desktop_alignment_status(const DesktopPendingAlignment& pending,
                                                std::string_view state) {
    return {pending.alignment_session_id, std::string(state), pending.deep_link, pending.short_code,
            pending.expires_at};
}

// Hashes the key's text as given, without decoding it first. The hex result is compared as text
// with targetPublicKeyHash, so both sides must hash the same spelling of the key.
std::string alignment_key_hash(std::string_view public_key) {
    return sha256_hex(public_key);
}

std::expected<std::string, DesktopCoreError>
alignment_creation_text(const DesktopLantroveGatewayEnrollment& enrollment,
                        const AlignmentCreation& c) {
    return alignment_proof_text(
        "corvanthel.lantrove.alignment-create-proof.v1",
        {std::string(c.client_nonce), std::string(c.initiator_surface),
         std::string(c.approver_surface), "align_account", enrollment.app_instance_id(),
         std::string(c.platform), enrollment.application_id(), std::string(c.signer_identity),
         enrollment.public_key(), std::string(c.audience), std::string(c.expires_at)},
        c.runtime_families);
}

std::expected<std::string, DesktopCoreError>
sign_alignment_creation(const DesktopLantroveGatewayEnrollment& enrollment,
                        const AlignmentCreation& creation) {
    // Text that fails its checks is returned as an error here, so nothing is signed for it.
    auto text = alignment_creation_text(enrollment, creation);
    if (!text) {
        return std::unexpected(text.error());
    }
    return enrollment.sign(*text);
}

std::expected<std::string, DesktopCoreError>
alignment_consumption_text(const DesktopLantroveGatewayEnrollment& enrollment,
                           const AlignmentConsumption& c) {
    return alignment_proof_text("corvanthel.lantrove.alignment-consume-proof.v1",
                                {std::string(c.alignment_session_id),
                                 std::string(c.rendezvous_nonce_hash), enrollment.app_instance_id(),
                                 enrollment.public_key(), std::string(c.audience),
                                 std::string(c.consume_challenge), std::string(c.expires_at)},
                                c.runtime_families);
}

std::expected<std::string, DesktopCoreError>
sign_alignment_consumption(const DesktopLantroveGatewayEnrollment& enrollment,
                           const AlignmentConsumption& consumption) {
    auto text = alignment_consumption_text(enrollment, consumption);
    if (!text) {
        return std::unexpected(text.error());
    }
    return enrollment.sign(*text);
}

// Works in three stages: member names, then values that must match this app and the expected
// alignment, then whether a challenge fits the state. Success does not tell which state was found,
// so callers read it themselves. At creation the id and expiry arguments come from the session
// itself; at completion they come from the stored record, which makes those comparisons bind the
// session to it.
std::expected<void, DesktopCoreError> validate_desktop_alignment_session(
    const json::Value& session, const ActorAppContext& context, std::string_view public_key,
    const std::vector<std::string>& runtime_families, std::string_view alignment_session_id,
    std::string_view expires_at) {
    if (!session.is_object()) {
        return alignment_invalid_bootstrap();
    }
    // An unknown member fails the whole session, so a member added by the service is refused until
    // session_members lists it.
    for (const auto& [name, value] : session.items()) {
        if (std::ranges::find(session_members, name) == session_members.end()) {
            return alignment_invalid_bootstrap();
        }
    }
    // Must run before the lookups by name further down, which assume that the member exists.
    for (std::size_t i = 0; i < required_session_members; ++i) {
        if (!session.contains(session_members[i])) {
            return alignment_invalid_bootstrap();
        }
    }
    // This failure is reported with the identity reader's own message, unlike the plain bootstrap
    // error of the neighbouring checks.
    auto identity = read_verified_application_identity(session["targetApplicationIdentity"]);
    if (!identity) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(identity.error().message));
    }
    const json::Value& families = session["runtimeFamilies"];
    // Every element must be a string before the list is converted to a vector of strings in the
    // comparison below.
    if (!families.is_array() ||
        !std::ranges::all_of(families, [](const json::Value& f) { return f.is_string(); })) {
        return alignment_invalid_bootstrap();
    }
    const std::string key_hash = alignment_key_hash(public_key);
    // The families are compared as vectors, so order and repeats count: ["b","a"] does not match a
    // stored {"a","b"}. The key is matched both as text and by its hash, so a session whose two
    // key members disagree is refused.
    if (!member_text_is(session, "contractFamily", "lantrove-identity-alignment-session") ||
        !member_text_is(session, "contractVersion", "1") ||
        !member_text_is(session, "alignmentSessionId", alignment_session_id) ||
        !member_text_is(session, "targetAppInstanceId", context.app_instance_id) ||
        identity->platform != context.platform ||
        identity->application_id != context.application_id ||
        identity->signer_identity != context.signer_identity ||
        !member_text_is(session, "targetPublicKey", public_key) ||
        !member_text_is(session, "targetPublicKeyHash", key_hash) ||
        !member_text_is(session, "audience", vidudovu_audience) ||
        families.get<std::vector<std::string>>() != runtime_families ||
        !member_text_is(session, "expiresAt", expires_at)) {
        return alignment_invalid_bootstrap();
    }
    const json::Value& state = session["state"];
    if (!state.is_string()) {
        return alignment_invalid_bootstrap();
    }
    const auto& word = state.get_ref<const std::string&>();
    // These two states must carry a usable challenge; for "approved", completion goes on to sign
    // it.
    if (word == "approved" || word == "consumed") {
        return well_formed_challenge(session) ? std::expected<void, DesktopCoreError>{}
                                              : alignment_invalid_bootstrap();
    }
    // In these states a well-formed challenge contradicts the state, so the result of the same
    // test is turned round.
    if (word == "awaiting_approval" || word == "rejected" || word == "revoked" ||
        word == "expired") {
        return well_formed_challenge(session) ? alignment_invalid_bootstrap()
                                              : std::expected<void, DesktopCoreError>{};
    }
    // Any other word is refused. A new state has to be added to one of the two groups above,
    // according to whether it comes with a challenge.
    return alignment_invalid_bootstrap();
}

// Turns the service's answer to a creation request into the record to be stored. It only checks
// and builds; saving the result is left to store_pending_alignment.
std::expected<DesktopPendingAlignment, DesktopCoreError> validate_created_desktop_alignment(
    const json::Value& answer, const ActorBrokerClient& client, std::string_view public_key,
    const std::vector<std::string>& runtime_families, rfc3339::Instant now) {
    static constexpr std::array<std::string_view, 3> answer_members = {"session", "rendezvous",
                                                                       "shortCode"};
    if (!exact_members(answer, answer_members)) {
        return alignment_invalid_bootstrap();
    }
    const json::Value& session = answer["session"];
    // The id and expiry are taken from the session first, since the shared validation wants them
    // as arguments. What really tests them is the later comparison with the rendezvous, which must
    // repeat both.
    auto session_id = required_json_string(session, "alignmentSessionId");
    if (!session_id) {
        return std::unexpected(session_id.error());
    }
    auto expires_at = required_json_string(session, "expiresAt");
    if (!expires_at) {
        return std::unexpected(expires_at.error());
    }
    if (auto valid = validate_desktop_alignment_session(session, client.context(), public_key,
                                                        runtime_families, *session_id, *expires_at);
        !valid) {
        return std::unexpected(valid.error());
    }
    // The shared validation accepts any known state, but a session that was just created can only
    // be waiting.
    if (!member_text_is(session, "state", "awaiting_approval")) {
        return alignment_invalid_bootstrap();
    }
    auto expires = rfc3339::parse(*expires_at);
    // With now at 12:00:00, an expiry of 12:05:00 passes, while 12:05:01 is too far ahead and
    // 12:00:00 has already run out.
    if (!expires || expires->instant <= now || expires->instant > now + created_alignment_window) {
        return alignment_invalid_bootstrap();
    }
    const json::Value& rendezvous = answer["rendezvous"];
    if (!exact_members(rendezvous, rendezvous_members)) {
        return alignment_invalid_bootstrap();
    }
    const std::string key_hash = alignment_key_hash(public_key);
    auto nonce = proof_member(rendezvous, "rendezvousNonce");
    auto hash = proof_member(rendezvous, "targetPublicKeyHash");
    auto family = proof_member(rendezvous, "contractFamily");
    auto version = proof_member(rendezvous, "contractVersion");
    auto rendezvous_id = proof_member(rendezvous, "alignmentSessionId");
    auto rendezvous_expiry = proof_member(rendezvous, "expiresAt");
    auto runtime = proof_member(rendezvous, "actorRuntimeId");
    // A missing optional never equals a text, so family, version, id and expiry need no separate
    // presence test. The nonce, hash and runtime are dereferenced, so they are tested for presence
    // before that.
    if (!nonce || !hash || family != "lantrove-identity-alignment-rendezvous" || version != "1" ||
        rendezvous_id != *session_id || rendezvous_expiry != *expires_at || *hash != key_hash ||
        !is_identifier(*nonce) || !runtime || !is_identifier(*runtime)) {
        return alignment_invalid_bootstrap();
    }
    auto actor = proof_member(rendezvous, "actorRef");
    auto trust_key = proof_member(rendezvous, "actorTrustKeyRef");
    auto signature = proof_member(rendezvous, "actorSignature");
    // All three become deep link parameters, so an empty or multi-line one stops the creation
    // instead of yielding an incomplete link.
    if (!actor || !trust_key || !signature) {
        return alignment_invalid_bootstrap();
    }
    // The "?" straight after the prefix is what pending_alignment_is_valid looks for when the
    // record is loaded. Each value is form-encoded, so characters such as "&" or "=" inside one
    // cannot split the query.
    const std::string deep_link = std::string(alignment_deep_link_prefix) + "?" +
                                  form_urlencode_pairs({{"sessionId", *session_id},
                                                        {"nonce", *nonce},
                                                        {"actor", *actor},
                                                        {"runtime", *runtime},
                                                        {"trustKey", *trust_key},
                                                        {"keyHash", *hash},
                                                        {"expiresAt", *expires_at},
                                                        {"signature", *signature}});
    const json::Value& short_code = answer["shortCode"];
    // The type test has to come first, because get_ref needs the value to be a string.
    if (!short_code.is_string() || !is_short_code(short_code.get_ref<const std::string&>())) {
        return alignment_invalid_bootstrap();
    }
    // The base URL is saved without trailing slashes, the same form complete_lantrove_alignment
    // gives the client's URL before comparing the two.
    return DesktopPendingAlignment{
        .contract = std::string(pending_alignment_contract),
        .actor_base_url = without_trailing_slashes(client.base_url().href()),
        .alignment_session_id = *session_id,
        .rendezvous_nonce = *nonce,
        .deep_link = deep_link,
        .short_code = short_code.get<std::string>(),
        .expires_at = *expires_at,
        .runtime_families = runtime_families,
    };
}

std::expected<void, DesktopCoreError>
store_pending_alignment(const DesktopLantroveGatewayEnrollment& enrollment,
                        const DesktopPendingAlignment& record) {
    // Names the store would refuse are caught before the record is written out, and they get an
    // error kind of their own.
    if (!valid_entry_names(enrollment)) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    // If the record cannot be written as JSON, the store is not touched.
    auto text = write_desktop_pending_alignment(record);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return enrollment.store().set_validated(
        enrollment.application_id(), pending_account(enrollment), crypto::SecureBuffer(*text));
}

// Returns a record only if it is readable, valid and unexpired at now.
std::expected<DesktopPendingAlignment, DesktopCoreError>
load_pending_alignment(const DesktopLantroveGatewayEnrollment& enrollment, rfc3339::Instant now) {
    if (!valid_entry_names(enrollment)) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    // Any failure to read the entry, a missing one included, gives the same error as an invalid
    // record, so callers cannot tell the two apart.
    auto stored = enrollment.store().get(enrollment.application_id(), pending_account(enrollment));
    if (!stored) {
        return alignment_invalid_bootstrap();
    }
    auto record = read_desktop_pending_alignment_text(stored->view());
    // An unreadable or expired record is of no further use, so it is deleted here and the next
    // load finds no entry. A failed read of the store, handled above, deletes nothing.
    if (!record || !pending_alignment_is_valid(*record, now)) {
        delete_pending(enrollment);
        return alignment_invalid_bootstrap();
    }
    return std::move(*record);
}

// Does nothing when the names are unusable, since store_pending_alignment would not have saved a
// record under them.
void clear_pending_alignment(const DesktopLantroveGatewayEnrollment& enrollment) {
    if (valid_entry_names(enrollment)) {
        delete_pending(enrollment);
    }
}

std::expected<std::string, DesktopCoreError>
alignment_exchange_payload(const DesktopLantroveGatewayEnrollment& enrollment,
                           const json::Value& assertion) {
    const json::Value* families = json::member(assertion, "runtimeFamilies");
    if (families == nullptr || !families->is_array() || families->empty()) {
        return alignment_invalid_bootstrap();
    }
    std::vector<std::string> lines{"corvanthel.vidudovu.alignment-exchange.v1"};
    for (std::string_view name : {"alignmentSessionId", "accountSpaceId"}) {
        auto value = line_value(assertion, name);
        if (!value) {
            return alignment_invalid_bootstrap();
        }
        lines.push_back(std::move(*value));
    }
    auto revision = positive_revision(json::member(assertion, "accountSpaceRevision"));
    if (!revision) {
        return alignment_invalid_bootstrap();
    }
    // The revision enters the text as decimal digits, so a revision of 7 becomes the line "7".
    lines.push_back(std::to_string(*revision));
    // Collected apart because this device's instance id and public key have to go between the
    // first of these values and the other four.
    std::vector<std::string> tail;
    for (std::string_view name :
         {"actorRegistrationId", "audience", "actorRuntimeId", "actorSignature", "expiresAt"}) {
        auto value = line_value(assertion, name);
        if (!value) {
            return alignment_invalid_bootstrap();
        }
        tail.push_back(std::move(*value));
    }
    auto checked = identifier_families(families);
    if (!checked) {
        return alignment_invalid_bootstrap();
    }
    // tail[0] is actorRegistrationId, and the insert from begin() + 1 adds audience, runtime id,
    // signature and expiry. Reordering the names in the loop above would therefore change the
    // signed text.
    lines.push_back(tail[0]);
    lines.push_back(enrollment.app_instance_id());
    lines.push_back(enrollment.public_key());
    lines.insert(lines.end(), tail.begin() + 1, tail.end());
    lines.insert(lines.end(), checked->begin(), checked->end());
    return signed_lines(lines);
}

// Trades the assertion for a session and installs it. The installation is the last step, so a
// failure in any check before it leaves the enrollment's session as it was.
std::expected<void, DesktopCoreError>
exchange_actor_assertion(const DesktopLantroveGatewayEnrollment& enrollment,
                         const Url& auth_base_url, const json::Value& assertion) {
    // Runs before any text is built or sent, so an assertion that fails this check never reaches
    // the exchange service.
    if (auto valid = validate_actor_assertion_target(enrollment, assertion); !valid) {
        return std::unexpected(valid.error());
    }
    auto text = alignment_exchange_payload(enrollment, assertion);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto answer =
        post_assertion_exchange(enrollment, auth_base_url, alignment_exchange_path, assertion,
                                *text, "Vidudovu rejected the Actor alignment assertion");
    if (!answer) {
        return std::unexpected(answer.error());
    }
    const json::Value& a = **answer;
    const json::Value* token = json::member(a, "accessToken");
    // The answer must repeat the assertion's principal, account space, revision and registration,
    // and must name this app, so a session for another account or app is refused. The token's type
    // is tested first because the last condition reads it as a string.
    if (token == nullptr || !token->is_string() ||
        !member_text_is(a, "contractFamily", "vidudovu-alignment-session-bootstrap") ||
        !member_text_is(a, "contractVersion", "1") ||
        !same_text_member(a, assertion, "principalId") ||
        !same_member(a, assertion, "accountSpaceId") ||
        !same_member(a, assertion, "accountSpaceRevision") ||
        !same_text_member(a, assertion, "actorRegistrationId") ||
        !member_text_is(a, "appInstanceId", enrollment.app_instance_id()) ||
        !member_text_is(a, "applicationId", enrollment.application_id()) ||
        !is_exchange_access_token(token->get_ref<const std::string&>())) {
        return alignment_invalid_bootstrap();
    }
    auto exchanged = exchanged_session(enrollment, a, assertion, alignment_bootstrap_kind);
    if (!exchanged) {
        return std::unexpected(exchanged.error());
    }
    return enrollment.install_linked_session_with_routing(
        exchanged->access_token, exchanged->routing_attestation, exchanged->session);
}

// Makes one pass and does not wait: while approval is outstanding it returns that status, and the
// caller calls again later. Rejected, revoked, expired and already consumed sessions also come
// back as a status, not as an error.
std::expected<DesktopAlignmentStatus, DesktopCoreError>
complete_lantrove_alignment(const ActorBrokerClient& client,
                            const DesktopLantroveGatewayEnrollment& enrollment,
                            const Url& auth_base_url) {
    auto pending = load_pending_alignment(enrollment);
    if (!pending) {
        return std::unexpected(pending.error());
    }
    // Compared before the first request, because the path of that request carries the nonce, which
    // belongs to the service that created the alignment.
    if (without_trailing_slashes(client.base_url().href()) != pending->actor_base_url) {
        return alignment_invalid_bootstrap();
    }
    auto session = client.send("GET", session_path(*pending, ""));
    if (!session) {
        return std::unexpected(session.error());
    }
    // The expected id, expiry and families come from the stored record, so a session that changed
    // any of them since creation is refused. The record stays stored in that case.
    if (auto valid = validate_desktop_alignment_session(
            *session, client.context(), enrollment.public_key(), pending->runtime_families,
            pending->alignment_session_id, pending->expires_at);
        !valid) {
        return std::unexpected(valid.error());
    }
    auto state = required_json_string(*session, "state");
    if (!state) {
        return std::unexpected(state.error());
    }
    // The record is kept here because the next call needs it to ask again.
    if (*state == "awaiting_approval") {
        return desktop_alignment_status(*pending, *state);
    }
    // Validation has already limited the words, so what remains is rejected, revoked, expired or
    // consumed. None of them can lead to a session from here, so the record is dropped.
    if (*state != "approved") {
        clear_pending_alignment(enrollment);
        return desktop_alignment_status(*pending, *state);
    }
    auto nonce_hash = required_json_string(*session, "rendezvousNonceHash");
    if (!nonce_hash) {
        return std::unexpected(nonce_hash.error());
    }
    // An approved session has passed the challenge check in validation, so this reads a value
    // already known to be an identifier.
    auto challenge = required_json_string(*session, "consumeChallenge");
    if (!challenge) {
        return std::unexpected(challenge.error());
    }
    auto proof = sign_alignment_consumption(enrollment,
                                            {.alignment_session_id = pending->alignment_session_id,
                                             .rendezvous_nonce_hash = *nonce_hash,
                                             .audience = vidudovu_audience,
                                             .consume_challenge = *challenge,
                                             .expires_at = pending->expires_at,
                                             .runtime_families = pending->runtime_families});
    if (!proof) {
        return std::unexpected(proof.error());
    }
    const ActorAppContext& context = client.context();
    // The identity sent here is the client context's, the same one that validation matched against
    // the session's targetApplicationIdentity.
    const json::Value body = {
        {"proofSignature", *proof},
        {"targetAppInstanceId", context.app_instance_id},
        {"targetApplicationIdentity",
         {{"applicationId", context.application_id},
          {"platform", context.platform},
          {"signerIdentity", context.signer_identity}}},
    };
    // If this step or a later one fails, the record stays stored. The next call fetches the
    // session again and follows whatever state it then reports.
    auto consumed = client.send("POST", session_path(*pending, "/consume"), body);
    if (!consumed) {
        return std::unexpected(consumed.error());
    }
    const json::Value* assertion = json::member(*consumed, "actorAssertion");
    if (assertion == nullptr) {
        return alignment_invalid_bootstrap();
    }
    if (auto exchanged = exchange_actor_assertion(enrollment, auth_base_url, *assertion);
        !exchanged) {
        return std::unexpected(exchanged.error());
    }
    // Cleared only after the exchange has installed the session, so an earlier failure does not
    // lose the record. "session_ready" is not among the session's own states; it marks local
    // success.
    clear_pending_alignment(enrollment);
    return desktop_alignment_status(*pending, "session_ready");
}

} // namespace corvanthel
