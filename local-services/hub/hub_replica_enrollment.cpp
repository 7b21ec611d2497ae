/*
 * Plays the actor hub's half of a replica enrollment: it signs binding assertions, issues signing
 * intents, turns an approved candidate pair into a prepared receipt, and answers receipts and
 * manifests. The five POST routes all run through State::serve, which records the body, builds the
 * answer under one mutex, and lets a test lose or rewrite that answer after the state has changed.
 * A preparation is stored under its operation digest; receipts, lifecycle changes and repeated
 * prepares find it there. The parties of an accepted preparation become the source and target of
 * later manifests, which otherwise fall back to the hub's own binding.
 */
#include "hub_replica_enrollment.hpp"

#include "fake_state.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_ceremony/preparation_record.hpp"
#include "corvanthel/replica_ceremony/preparation_request.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_reconstruction.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "replica_world.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace corvanthel::testing {
namespace {

using std::chrono::seconds;

// The time this hub writes on what it issues. A hub across a network read its
// clock well before the client's answer time (the request time moved on by
// whole milliseconds); on loopback it reads it up to a millisecond after, and a
// stamp in a second the answer time has not reached is refused. The stamps
// keep the network's distance.
rfc3339::Instant stamp_time() {
    // The lag matters because several stamps are cut to whole seconds. At 12:00:05.020 the stamp
    // is 12:00:04.970, written as 12:00:04, while a clock at 12:00:05.730 still gives 12:00:05.
    return current_instant() - std::chrono::milliseconds(50);
}

// An empty id gives the bare directory with its trailing slash; the constructor uses that both to
// build its route and to cut the id out of a request path.
std::string replica_intent_path(std::string_view id) {
    return "/actor/desktop/lantrove/signing-intents/" + std::string(id);
}

// Refusals share one body shape, {"error": code}, so an edit receives a prepare refusal as
// ordinary JSON too.
TestReply replica_refusal(int status, std::string_view code) {
    return {.status = status, .body = json::Value{{"error", std::string(code)}}.dump()};
}

// Gives nothing for an absent candidate, a candidate without a binding and a binding that does not
// read; callers cannot tell these apart, and prepare answers 400 for each.
std::optional<ReplicaEnrollmentBinding> candidate_binding(const json::Value& body,
                                                          const char* name) {
    const json::Value* candidate = json::member(body, name);
    const json::Value* value = candidate ? json::member(*candidate, "binding") : nullptr;
    if (!value) {
        return std::nullopt;
    }
    auto binding = read_replica_enrollment_binding(*value);
    return binding ? std::optional(std::move(*binding)) : std::nullopt;
}

} // namespace

json::Value replica_binding_value(const ReplicaEnrollmentBinding& b) {
    return json::to_value(encode_json(b));
}

// Shared by the hub object and its route handlers, which is why it lives behind a shared_ptr. The
// mutex is not recursive: serve, read_intent and the switch functions lock it themselves, so code
// that already holds it must not call them.
struct HubReplicaEnrollment::State {
    ReplicaEnrollmentBinding binding;
    RequesterBinding requester_binding;
    std::array<std::uint8_t, 32> actor_seed{};
    mutable std::mutex mutex;
    std::map<std::string, Edit> edits;
    // Counts the answers still to be lost per path; serve takes one off for each answer it drops,
    // and zero or no entry means none.
    std::map<std::string, int> answers_to_lose;
    std::map<std::string, std::vector<std::string>> bodies;
    int issued = 0;
    // Ids differ between hubs, as two real hubs' intents never share one.
    std::string intent_tag = encoding::hex_encode_lower(crypto::random_bytes(6).value().span());
    // Entries are never erased, so a consumed intent can still be read, with its new state and
    // consumption time.
    std::map<std::string, LantroveSigningIntent> intents;
    std::map<std::string, json::Value> results; // by operation digest
    // Kept apart from the results: the stored result keeps saying "prepared", and current_result
    // lays the word found here over a copy.
    std::map<std::string, std::string> lifecycles;
    // Source first, target second. Empty until a preparation is accepted or a test sets the pair.
    std::optional<std::pair<ReplicaEnrollmentBinding, ReplicaEnrollmentBinding>> reconstruction;
    std::map<std::string, StoreCounts> stores{{"profiles", {3, 1}}};
    // Added to the stamps and to the time prepare judges evidence at, so both move together when a
    // test shifts the hub's clock.
    std::chrono::seconds ahead{0};

    // This hub's reading of the clock.
    [[nodiscard]] rfc3339::Instant stamp() const { return stamp_time() + ahead; }

    // The tag is six random bytes in hex, so an id reads psi_replica_, twelve hex digits, an
    // underscore and the number. The read route is registered under this prefix, which keeps two
    // hubs on the same services from answering for each other's intents.
    [[nodiscard]] std::string intent_id_prefix() const { return "psi_replica_" + intent_tag + "_"; }
    [[nodiscard]] std::string intent_id(int n) const {
        return intent_id_prefix() + std::to_string(n);
    }

    [[nodiscard]] crypto::Ed25519KeyPair actor_key() const {
        return *crypto::ed25519_keypair_from_seed(actor_seed);
    }

    json::Value assertion(const json::Value& body) const { return assertion(body, binding); }

    // Echoes role, challenge and audience as they were sent, with an empty text for an absent one,
    // and asserts the given binding for 60 s: issued at 1000, it expires at 1060.
    json::Value assertion(const json::Value& body, const ReplicaEnrollmentBinding& asserted) const {
        const std::int64_t now = replica::unix_seconds(stamp());
        json::Value answer{{"contract", replica_binding_assertion_contract},
                           {"role", body.value("role", "")},
                           {"challenge", body.value("challenge", "")},
                           {"audience", body.value("audience", "")},
                           {"issuedAt", now},
                           {"expiresAt", now + 60},
                           {"binding", replica_binding_value(asserted)}};
        // The right side of the assignment is evaluated first, so the signed text is made from the
        // answer before it has a signature member. The signature must stay the last member added,
        // since a later change to a signed member would no longer match it.
        answer["signature"] = encoding::base64_encode(crypto::ed25519_sign(
            actor_key(), crypto::bytes_of(replica_binding_assertion_signed_text(answer))));
        return answer;
    }

    // Called with the mutex held.
    json::Value issue(const json::Value& body, const ReplicaEnrollmentBinding& asserted) {
        // An absent proposal becomes an empty object and is still issued; nothing in this method
        // refuses a request.
        const json::Value proposal_value = body.value("proposal", json::Value::object());
        const std::string role = body.value("role", "");
        auto proposal = read_replica_proposal(proposal_value);
        LantroveSigningIntent i;
        i.contract = std::string(signing_intent_contract);
        // The counter is raised before use, so the first intent is number 1, the same number a
        // test passes to intent_id to name it.
        i.intent_id = intent_id(++issued);
        i.actor_hub_id = asserted.actor_ref;
        i.actor_registration_ref = asserted.actor_registration_ref;
        i.requested_key_ref = asserted.key_ref;
        i.requested_key_class = "device_manager";
        i.operation_kind = "replica_enrollment";
        i.audience = {"actor_hub", asserted.actor_ref};
        i.network_context = {"", body.value("runtimeFamilyId", ""),
                             body.value("runtimeNetworkLaneId", "")};
        // The hash covers the role and the app instance besides the proposal, so the source's and
        // the target's intents for one proposal carry different payload hashes. It takes the
        // proposal as it arrived, not as it was parsed.
        i.payload_hash.algorithm = "sha256";
        i.payload_hash.value =
            replica::digest(json::Value{{"contract", replica_payload_contract},
                                        {"proposal", proposal_value},
                                        {"role", role},
                                        {"appInstanceId", asserted.app_instance_id}});
        // A proposal that does not read, or has no effect text, leaves the middle text empty
        // instead of stopping the issue.
        i.human_summary = {"Approve private Actor synchronization",
                           proposal ? replica_enrollment_effect(*proposal).value_or("") : "",
                           "high"};
        i.requires_interactive_approval = true;
        i.nonce = "nonce-" + sha256_hex(i.intent_id + asserted.app_instance_id).substr(0, 40);
        // Both times come from one reading cut to the second, so the lifetime is exactly 200 s: a
        // stamp of 12:00:05.730 gives 12:00:05 and 12:03:25.
        const auto created = std::chrono::floor<seconds>(stamp());
        i.created_at = rfc3339::format_utc(created);
        i.expires_at = rfc3339::format_utc(created + seconds(200));
        // The attestation goes in with an empty signature first, and the signing text is made from
        // the intent in that form. Fields that text covers have to be set above this step, or the
        // signature will not match the intent.
        i.actor_attestation = {"Ed25519", asserted.actor_key_id, ""};
        i.actor_attestation.signature = encoding::base64_encode(
            crypto::ed25519_sign(actor_key(), crypto::bytes_of(canonical_signing_data(i))));
        json::Value request{{"contract", replica_enrollment_request_contract},
                            {"proposal", proposal_value},
                            {"role", role},
                            {"appInstanceId", asserted.app_instance_id},
                            {"intent", replica_request_intent_value(i)}};
        // Set once the request value has been built, for the copy kept in the map that read_intent
        // serves; prepare later turns it to "consumed".
        i.state = "pending";
        intents[i.intent_id] = i;
        return request;
    }

    // The requester's side of a prepare request: the candidate whose binding
    // is exactly the one asserted for the requester in that role. Called
    // without the mutex: the lookup reads other fakes.
    std::string requester_side(const RecordedRequest& request, const json::Value& body) const {
        // The source is tried first, so a requester whose binding matches both candidates counts
        // as the source.
        for (const char* role : {"source", "target"}) {
            auto named = candidate_binding(
                body, role == std::string_view("source") ? "sourceCandidate" : "targetCandidate");
            if (!named) {
                continue;
            }
            // The lookup gets the role and the runtime ids the candidate claims, and the whole
            // binding it returns must equal the candidate's. A candidate differing in a single
            // field is therefore no match, and with no match in either role prepare answers 403.
            auto asserted = requester_binding(
                request, json::Value{{"role", role},
                                     {"runtimeFamilyId", named->runtime_family_id},
                                     {"runtimeNetworkLaneId", named->runtime_network_lane_id}});
            if (asserted && *asserted == *named) {
                return role;
            }
        }
        return {};
    }

    // Called with the mutex held; `side` is the requester's, or empty to
    // judge it by the hub's one binding.
    TestReply prepare(const json::Value& body, std::string side) {
        auto source = candidate_binding(body, "sourceCandidate");
        auto target = candidate_binding(body, "targetCandidate");
        if (!source || !target) {
            return replica_refusal(400, "invalid_request");
        }
        // With a lookup installed the side found by it is final, even when empty. Without one, the
        // role is that of the candidate whose app instance is the hub's own, the source being
        // compared first; a pair naming neither gives an empty role and 403.
        const std::string role = !side.empty() || requester_binding                   ? side
                                 : source->app_instance_id == binding.app_instance_id ? "source"
                                 : target->app_instance_id == binding.app_instance_id ? "target"
                                                                                      : "";
        if (role.empty()) {
            return replica_refusal(403, "not_a_party");
        }
        // Evidence is judged at the hub's clock itself, without the 50 ms lag that stamp() puts on
        // written times such as preparedAt below.
        const rfc3339::Instant now = current_instant() + ahead;
        auto judged = preparation_evidence(body, role, now);
        if (!judged) {
            return replica_refusal(409, "replica_pair_invalid");
        }
        // The digest of the evidence is the key that makes prepare repeatable: the same evidence
        // finds the stored result and gets the first receipt, with its first preparedAt, instead
        // of a new one. The evidence is judged again on each request, so a repeat can still be
        // refused.
        const std::string operation = operation_digest(judged->evidence);
        auto found = results.find(operation);
        if (found == results.end()) {
            // Relies on the judgement above having accepted this role's approval, because at()
            // throws when a member is absent.
            const json::Value& result = body.at(role + "Approval").at("result");
            json::Value receipt{{"contract", prepared_receipt_contract},
                                {"enrollmentId", judged->proposal.enrollment_id},
                                {"operationDigest", operation},
                                {"intentId", result.value("intentId", "")},
                                {"intentHash", result.value("intentHash", "")},
                                {"role", role},
                                {"decision", "prepared"},
                                {"preparedAt", replica::unix_seconds(stamp())},
                                {"expiresAt", judged->proposal.expires_at}};
            found = results
                        .emplace(operation, json::Value{{"contract", preparation_result_contract},
                                                        {"receipt", std::move(receipt)},
                                                        {"lifecycle", "prepared"}})
                        .first;
            // The bindings are moved out here, so source and target must not be read below. A
            // repeat of a known operation skips this block and leaves the manifest's parties as
            // they are.
            reconstruction.emplace(std::move(*source), std::move(*target));
            // The approval's intent is used up once its preparation is accepted.
            const std::string intent_id = result.value("intentId", "");
            // An approval naming an intent this hub did not issue consumes nothing, yet the
            // preparation stands.
            if (auto intent = intents.find(intent_id); intent != intents.end()) {
                intent->second.state = "consumed";
                intent->second.consumed_at =
                    rfc3339::format_utc(std::chrono::floor<seconds>(stamp()));
            }
        }
        return {.status = 200, .body = current_result(found->first).dump()};
    }

    // Called with the mutex held: a revoked or expired preparation stays so.
    bool moved_elsewhere(const std::string& operation, const std::string& lifecycle) const {
        // After "revoked", asking for "expired" gives true and the move is refused; asking for
        // "revoked" again gives false, so repeating a switch succeeds.
        auto moved = lifecycles.find(operation);
        return moved != lifecycles.end() && moved->second != lifecycle;
    }

    // Throws for an unknown operation; callers check the results, or have just stored one, before
    // calling.
    json::Value current_result(const std::string& operation) const {
        json::Value result = results.at(operation);
        if (auto word = lifecycles.find(operation); word != lifecycles.end()) {
            result["lifecycle"] = word->second;
        }
        return result;
    }

    // Depends only on the arguments, the store counts and the two parties, so equal state gives an
    // equal digest. With the starting counts of 3 puts and 1 deletion, records is 4. The through
    // hash is taken over the descriptor followed directly by the sequence in decimal.
    json::Value manifest(const std::string& descriptor, std::uint64_t sequence) const {
        const ReplicaEnrollmentBinding& s = reconstruction ? reconstruction->first : binding;
        const ReplicaEnrollmentBinding& t = reconstruction ? reconstruction->second : binding;
        json::Value listed = json::Value::object();
        std::uint64_t records = 0;
        for (const auto& [name, counts] : stores) {
            listed[name] = {{"puts", counts.puts},
                            {"deletions", counts.deletions},
                            {"dependencyStatus", "not_validated"}};
            records += counts.puts + counts.deletions;
        }
        return json::Value{
            {"contract", reconstruction_manifest_contract},
            {"descriptorDigest", descriptor},
            {"through",
             {{"sequence", sequence},
              {"hash", "sha256:" + sha256_hex(descriptor + std::to_string(sequence))}}},
            {"source", {{"actorRef", s.actor_ref}, {"principalId", s.principal_id}}},
            {"target", {{"actorRef", t.actor_ref}, {"principalId", t.principal_id}}},
            {"runtime", {{"familyId", s.runtime_family_id}, {"laneId", s.runtime_network_lane_id}}},
            {"records", records},
            {"bytes", 2048},
            {"recordsDigest", "sha256:" + sha256_hex("records:" + descriptor)},
            {"stores", listed},
            {"reconstructionComplete", true},
            {"dependenciesValidated", false},
            {"currentSecurityValidated", false},
            {"restoreAuthorized", false}};
    }

    TestReply serve(const std::string& path, const std::string& request_body,
                    const RecordedRequest* request = nullptr) {
        // The requester's binding is looked up before the lock: the lookup
        // reads other fakes.
        std::optional<ReplicaEnrollmentBinding> requester;
        // Stays empty when no request is given, as in respond(). A hub with a lookup then refuses
        // a prepare with 403, since it has no requester to match.
        std::string side;
        if (requester_binding && request != nullptr) {
            auto parsed = json::parse(request_body);
            const bool object = parsed && parsed->is_object();
            if (path == replica_binding_path || path == replica_issue_path) {
                if (object) {
                    requester = requester_binding(*request, *parsed);
                }
                // This refusal comes before the body is recorded, so bodies() does not show
                // requests from an unknown requester, nor bodies that are not objects on these two
                // paths.
                if (!requester) {
                    return replica_refusal(404, "unknown_app_instance");
                }
            } else if (path == replica_prepare_path && object) {
                side = requester_side(*request, *parsed);
            }
        }
        std::unique_lock lock(mutex);
        // Recorded before parsing, so malformed bodies that get this far are kept as well.
        bodies[path].push_back(request_body);
        Edit edit;
        // Copied while locked so that it can run after the unlock.
        if (auto found = edits.find(path); found != edits.end()) {
            edit = found->second;
        }
        auto body = json::parse(request_body);
        // This return and the one for an unknown operation leave directly: no edit runs, and no
        // answer to lose is used up.
        if (!body || !body->is_object()) {
            return replica_refusal(400, "invalid_request");
        }
        int status = 200;
        json::Value answer;
        if (path == replica_binding_path) {
            answer = requester ? assertion(*body, *requester) : assertion(*body);
        } else if (path == replica_issue_path) {
            status = 201;
            answer = issue(*body, requester ? *requester : binding);
        } else if (path == replica_prepare_path) {
            // Taken apart into status and JSON so that a refused prepare passes through the loss
            // and edit steps like an accepted one.
            TestReply reply = prepare(*body, side);
            auto parsed = json::parse(reply.body);
            status = reply.status;
            answer = parsed ? *parsed : json::Value();
        } else if (path == replica_receipt_path) {
            const std::string operation = body->value("operationDigest", "");
            if (!results.contains(operation)) {
                return replica_refusal(404, "unknown_operation");
            }
            answer = current_result(operation);
        } else if (path == replica_manifest_path) {
            const std::string descriptor = body->value("descriptorDigest", "");
            const std::uint64_t sequence = body->value("throughSequence", 0ULL);
            const json::Value m = manifest(descriptor, sequence);
            answer = {{"manifestDigest", domain_hash(reconstruction_manifest_contract, m)},
                      {"manifest", m}};
        }
        // Decided after the work is done: the client sees a 502, but the state has moved. A
        // prepare sent again gets the stored receipt, while an issue sent again creates a second
        // intent with the next number.
        bool lost = false;
        if (auto found = answers_to_lose.find(path);
            found != answers_to_lose.end() && found->second > 0) {
            --found->second;
            lost = true;
        }
        lock.unlock();
        if (lost) {
            return replica_refusal(502, "bad_gateway");
        }
        std::string raw;
        // Runs without the mutex, so an edit may call back into this hub without deadlock. It can
        // change the status and the JSON, or fill raw to send text that need not be JSON. A lost
        // answer never reaches it.
        if (edit) {
            edit(status, answer, raw);
        }
        return {.status = status, .body = raw.empty() ? answer.dump() : raw};
    }

    // Accepts just the two final words, and only for an operation already prepared; set_lifecycle
    // checks neither.
    TestReply switch_lifecycle(std::string_view request_body) {
        auto body = json::parse(request_body);
        if (!body || !body->is_object()) {
            return replica_refusal(400, "invalid_request");
        }
        const std::string operation = body->value("operation", "");
        const std::string lifecycle = body->value("lifecycle", "");
        if (lifecycle != "revoked" && lifecycle != "expired") {
            return replica_refusal(400, "invalid_lifecycle");
        }
        std::lock_guard lock(mutex);
        if (!results.contains(operation)) {
            return replica_refusal(404, "unknown_operation");
        }
        if (moved_elsewhere(operation, lifecycle)) {
            return replica_refusal(409, "lifecycle_final");
        }
        lifecycles[operation] = lifecycle;
        return {.status = 200, .body = current_result(operation).dump()};
    }

    TestReply switch_stores(std::string_view request_body) {
        auto body = json::parse(request_body);
        const json::Value* listed =
            body && body->is_object() ? json::member(*body, "stores") : nullptr;
        if (!listed || !listed->is_object() || listed->empty()) {
            return replica_refusal(400, "invalid_request");
        }
        // Collected aside and swapped in whole, so one bad entry leaves the old counts in place.
        // The new list replaces the old one; stores it does not name disappear from the manifest.
        // Negative and fractional counts are refused.
        std::map<std::string, StoreCounts> counted;
        for (const auto& [name, counts] : listed->items()) {
            const json::Value* puts = json::member(counts, "puts");
            const json::Value* deletions = json::member(counts, "deletions");
            if (name.empty() || !puts || !puts->is_number_unsigned() || !deletions ||
                !deletions->is_number_unsigned()) {
                return replica_refusal(400, "invalid_stores");
            }
            counted[name] = {puts->get<std::uint64_t>(), deletions->get<std::uint64_t>()};
        }
        std::lock_guard lock(mutex);
        stores = std::move(counted);
        return {.status = 204, .body = {}};
    }

    TestReply switch_lose_answer(std::string_view request_body) {
        auto body = json::parse(request_body);
        const std::string path = body && body->is_object() ? body->value("path", "") : "";
        if (path != replica_binding_path && path != replica_issue_path &&
            path != replica_prepare_path && path != replica_receipt_path &&
            path != replica_manifest_path) {
            return replica_refusal(400, "invalid_path");
        }
        std::lock_guard lock(mutex);
        // Sets the count rather than adding to it: two calls in a row still lose one answer, and a
        // larger count from lose_answers is cut to 1.
        answers_to_lose[path] = 1;
        return {.status = 204, .body = {}};
    }

    TestReply read_intent(const std::string& id) const {
        std::lock_guard lock(mutex);
        auto found = intents.find(id);
        if (found == intents.end()) {
            return replica_refusal(404, "unknown_intent");
        }
        return {.status = 200, .body = write_signing_intent(found->second)};
    }
};

HubReplicaEnrollment::HubReplicaEnrollment(LocalRemoteServices& services,
                                           ReplicaEnrollmentBinding binding,
                                           std::array<std::uint8_t, 32> actor_seed)
    : state_(std::make_shared<State>()) {
    state_->binding = std::move(binding);
    state_->actor_seed = actor_seed;
    for (std::string_view path : {replica_binding_path, replica_issue_path, replica_prepare_path,
                                  replica_receipt_path, replica_manifest_path}) {
        // The handlers own a share of the state, so these routes keep working after the hub object
        // is destroyed.
        services.hub_route("POST", std::string(path),
                           [state = state_, path = std::string(path)](const RecordedRequest& r) {
                               return state->serve(path, r.body, &r);
                           });
    }
    const std::string below = replica_intent_path("");
    // The route includes the id prefix but the cut does not, so what remains of the path is the
    // full intent id, the key of the map.
    services.hub_route_below("GET", below + state_->intent_id_prefix(),
                             [state = state_, below](const RecordedRequest& r) {
                                 return state->read_intent(r.path.substr(below.size()));
                             });
}

// The single binding is left default-constructed here. Set the parties or complete a preparation
// before asking for a manifest, which would otherwise be built from that blank binding.
HubReplicaEnrollment::HubReplicaEnrollment(LocalRemoteServices& services, RequesterBinding bindings,
                                           std::array<std::uint8_t, 32> actor_seed)
    : HubReplicaEnrollment(services, ReplicaEnrollmentBinding{}, actor_seed) {
    std::lock_guard lock(state_->mutex);
    state_->requester_binding = std::move(bindings);
}

HubReplicaEnrollment::~HubReplicaEnrollment() = default;

void HubReplicaEnrollment::edit(std::string path, Edit edit) {
    std::lock_guard lock(state_->mutex);
    state_->edits[std::move(path)] = std::move(edit);
}

void HubReplicaEnrollment::lose_answers(std::string path, int count) {
    std::lock_guard lock(state_->mutex);
    state_->answers_to_lose[std::move(path)] = count;
}

// A path that was never posted to gives an empty list, not an error.
std::vector<std::string> HubReplicaEnrollment::bodies(const std::string& path) const {
    return record_of(*state_, &State::bodies, path).value_or(std::vector<std::string>{});
}

// Answers without an HTTP request, through the same recording, loss and edit steps. No requester
// is looked up, so bindings and intents use the hub's single binding.
TestReply HubReplicaEnrollment::respond(std::string_view path, std::string body) {
    return state_->serve(std::string(path), body);
}

// The word is recorded even when the operation is not known yet, and false is returned; a
// preparation accepted later under that digest then shows it at once. False also means the
// operation already has a different word, which stays unchanged.
bool HubReplicaEnrollment::set_lifecycle(const std::string& operation_digest,
                                         std::string lifecycle) {
    std::lock_guard lock(state_->mutex);
    if (state_->moved_elsewhere(operation_digest, lifecycle)) {
        return false;
    }
    state_->lifecycles[operation_digest] = std::move(lifecycle);
    return state_->results.contains(operation_digest);
}

// Replaces the earlier shift instead of adding to it. Intents and receipts already issued keep
// their times.
void HubReplicaEnrollment::run_ahead(std::chrono::seconds by) {
    const std::scoped_lock lock(state_->mutex);
    state_->ahead = by;
}

void HubReplicaEnrollment::set_reconstruction_stores(std::map<std::string, StoreCounts> stores) {
    replace(*state_, &State::stores, std::move(stores));
}

// Holds until the next newly accepted preparation puts its own pair in place.
void HubReplicaEnrollment::set_reconstruction(ReplicaEnrollmentBinding source,
                                              ReplicaEnrollmentBinding target) {
    std::lock_guard lock(state_->mutex);
    state_->reconstruction.emplace(std::move(source), std::move(target));
}

TestReply HubReplicaEnrollment::switch_lifecycle(std::string_view request_body) {
    return state_->switch_lifecycle(request_body);
}

TestReply HubReplicaEnrollment::switch_stores(std::string_view request_body) {
    return state_->switch_stores(request_body);
}

TestReply HubReplicaEnrollment::switch_lose_answer(std::string_view request_body) {
    return state_->switch_lose_answer(request_body);
}

void HubReplicaEnrollment::serve_switches(LocalRemoteServices& services) {
    // Weak, so the switches do not themselves keep the state alive; once its last owner is gone
    // they answer 404.
    const std::weak_ptr<State> weak = state_;
    services.hub_server().route(
        "POST", std::string(replica_lifecycle_switch_path), [weak](const RecordedRequest& request) {
            auto state = weak.lock();
            return state ? state->switch_lifecycle(request.body) : replica_refusal(404, "gone");
        });
    services.hub_server().route(
        "POST", std::string(replica_stores_switch_path), [weak](const RecordedRequest& request) {
            auto state = weak.lock();
            return state ? state->switch_stores(request.body) : replica_refusal(404, "gone");
        });
    services.hub_server().route("POST", std::string(replica_lose_answer_switch_path),
                                [weak](const RecordedRequest& request) {
                                    auto state = weak.lock();
                                    return state ? state->switch_lose_answer(request.body)
                                                 : replica_refusal(404, "gone");
                                });
}

// Gives the digest the manifest route would answer at this moment; changing the stores or the
// parties afterwards changes it.
std::string HubReplicaEnrollment::manifest_digest(const std::string& descriptor_digest,
                                                  std::uint64_t sequence) const {
    std::lock_guard lock(state_->mutex);
    return domain_hash(reconstruction_manifest_contract,
                       state_->manifest(descriptor_digest, sequence));
}

// Needs no lock, because the tag is fixed when the state is built. It also works for a number not
// issued yet.
std::string HubReplicaEnrollment::intent_id(int n) const {
    return state_->intent_id(n);
}

} // namespace corvanthel::testing
