/*
 * Checks how an authority binding is verified together with its two trust snapshots, and how the
 * verified result is then queried and compared on upgrade. A small builder holds the three JSON
 * documents, a test alters what it needs, and the builder serialises them, computes matching pins
 * and calls the verifier. Because those pins follow the altered text, a refusal comes from the
 * content unless a test passes its own pins. Several tables also fix the order of checks, since
 * they expect one particular message where more than one rule may be broken.
 */
#include "corvanthel/installation_integrity/authority_binding.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"
#include "integrity_fixture.hpp"

#include <gtest/gtest.h>

namespace corvanthel {
namespace {

namespace fs = std::filesystem;
using corvanthel::testing::sha256_hex_of;
using Json = json::OrderedValue;

// The seed fills all 32 bytes, so equal seeds mean equal keys and a test can cause or avoid key
// reuse by choosing numbers.
std::string key_text(int seed) {
    std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(seed));
    return encoding::base64_encode(bytes);
}

// The key id is derived from the runtime id. A test that changes the runtime id later must change
// the key id too, or the mismatch between them is what gets reported.
Json actor_json(const std::string& origin, const std::string& realm, const std::string& runtime) {
    return Json{{"baseUrl", origin},
                {"realmId", realm},
                {"runtimeId", runtime},
                {"verificationKeyId", "actor-runtime:" + runtime}};
}

// The key argument is only the prefix of the receipt key id; the fixed suffix is added here. The
// runtime id comes from the realm and takes no part in key lookup in these tests.
Json vidudovu_json(const std::string& origin, const std::string& realm, const std::string& key) {
    return Json{{"baseUrl", origin},
                {"realmId", realm},
                {"runtimeId", realm + "-runtime"},
                {"receiptKeyId", key + "-lantrove-host-enrollment-receipt"}};
}

// A release's three snapshots; each test changes what it needs and verifies.
struct Release {
    Json binding;
    Json actor_trust = Json::object();
    Json receipt_trust = Json::object();

    Release() {
        binding = Json{{"contract", "corvanthel.desktop.authority-binding.v2"},
                       {"actor", actor_json("https://actor.example", "realm-a", "rt-main")},
                       {"vidudovu", vidudovu_json("https://vidudovu.example", "vid", "vid")},
                       {"recoveryAuthorities", Json::array()}};
        // Seed 1 is the primary actor key and 101 the primary receipt key. Tests below compare
        // against these numbers or reuse them to provoke a clash.
        add_runtime("rt-main", 1);
        receipt_trust["vid-lantrove-host-enrollment-receipt"] = key_text(101);
    }

    // Both spellings of the id get the same seed because the actor trust map is accepted only as
    // exact pairs.
    void add_runtime(const std::string& runtime, int seed) {
        actor_trust[runtime] = key_text(seed);
        actor_trust["actor-runtime:" + runtime] = key_text(seed);
    }

    // Route n: its own runtime, receipt key and origins.
    void add_route(int n) {
        const std::string id = std::to_string(n);
        // Route 1 gets actor seed 11 and receipt seed 111, route 2 gets 12 and 112. Small route
        // numbers keep the seeds apart; route 91 would reach 101, the primary receipt seed.
        add_runtime("rt-route" + id, 10 + n);
        receipt_trust["vr" + id + "-lantrove-host-enrollment-receipt"] = key_text(110 + n);
        binding["recoveryAuthorities"].push_back(Json{
            {"sourceActorRealmId", "realm-a"},
            {"actor",
             actor_json("https://actor" + id + ".example", "realm-r" + id, "rt-route" + id)},
            {"vidudovu", vidudovu_json("https://vid" + id + ".example", "vid-r" + id, "vr" + id)}});
    }

    std::string binding_text() const { return binding.dump(); }

    std::expected<VerifiedAuthorityBinding, std::string> verify() const {
        return verify_text(binding_text());
    }
    // Each pin is computed from the very text handed over, so the pins match whatever a test did
    // to the documents. Tests of wrong pins call the verifier directly instead.
    std::expected<VerifiedAuthorityBinding, std::string>
    verify_text(const std::string& text) const {
        const std::string actor = actor_trust.dump(), receipt = receipt_trust.dump();
        return VerifiedAuthorityBinding::verify(text, sha256_hex_of(text), actor,
                                                sha256_hex_of(actor), receipt,
                                                sha256_hex_of(receipt));
    }
    // Success becomes the word "verified", which lets one string comparison cover both outcomes.
    std::string error() const {
        auto v = verify();
        return v ? "verified" : v.error();
    }
};

TEST(AuthorityBinding, VerifiesIntoTheBindingWithItsKeysAndPins) {
    Release release;
    release.add_route(1);
    auto verified = release.verify();
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->actor.base_url, "https://actor.example");
    // Pins are stored in argument order: the binding at index 0 and the receipt trust at index 2.
    EXPECT_EQ(verified->snapshot_pins[0], sha256_hex_of(release.binding_text()));
    EXPECT_EQ(verified->snapshot_pins[2], sha256_hex_of(release.receipt_trust.dump()));
    // The trust map holds four members once a route is added, yet the binding keeps two: the
    // primary runtime's pair. The route's key travels with the route.
    ASSERT_EQ(verified->actor_keys.size(), 2u);
    const std::vector<std::uint8_t> ones(32, 1);
    EXPECT_EQ(verified->actor_keys.at("rt-main"), ones);
    EXPECT_EQ(verified->actor_keys.at("actor-runtime:rt-main"), ones);
    EXPECT_EQ(verified->vidudovu_receipt_key[0], 101);
    ASSERT_EQ(verified->verified_recovery_authorities.size(), 1u);
    // Route 1 uses seed 10 + 1 for its actor key and 110 + 1 for its receipt key.
    EXPECT_EQ(verified->verified_recovery_authorities[0].actor_key,
              std::vector<std::uint8_t>(32, 11));
    EXPECT_EQ(verified->verified_recovery_authorities[0].vidudovu_receipt_key[0], 111);
    EXPECT_EQ(*verified, release.verify().value());

    // Both trust snapshots stay the same here, so the inequality comes from the binding document
    // alone.
    Release other = release;
    other.binding["actor"]["realmId"] = "realm-other";
    EXPECT_NE(*verified, other.verify().value());
}

TEST(AuthorityBinding, RouteCountIsBounded) {
    Release release;
    EXPECT_EQ(release.error(), "verified");
    // Sixteen actor trust members hold the primary runtime and seven routes.
    for (int n = 1; n <= 7; ++n) {
        release.add_route(n);
    }
    EXPECT_EQ(release.error(), "verified");
    Release nine;
    // Nine copies of one route also repeat realms and origins. Getting the count message shows
    // that the number of routes is judged before the routes themselves.
    for (int n = 1; n <= 9; ++n) {
        nine.binding["recoveryAuthorities"].push_back(release.binding["recoveryAuthorities"][0]);
    }
    // The trust maps are taken over so that the copied routes still name keys that exist.
    nine.actor_trust = release.actor_trust;
    nine.receipt_trust = release.receipt_trust;
    EXPECT_EQ(nine.error(), "authority binding must declare bounded recovery authorities");
}

TEST(AuthorityBinding, SnapshotPins) {
    Release release;
    const std::string text = release.binding_text();
    const std::string pinned = "authority snapshot is missing, oversized or differs from its pin";
    // Trailing spaces are legal JSON, so the text can be padded to exactly 16384 bytes and still
    // verify. With one more space the pin is recomputed and still matches, which leaves size as
    // the reason for refusal.
    auto exact = text + std::string(16384 - text.size(), ' ');
    EXPECT_TRUE(release.verify_text(exact)) << release.verify_text(exact).error();
    EXPECT_EQ(release.verify_text(exact + " ").error(), pinned);
    EXPECT_EQ(release.verify_text("").error(), pinned);
    // The upper-case pin names the same digest value but is refused, so pins are compared in
    // lower-case form.
    std::string upper = sha256_hex_of(text);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string actor = release.actor_trust.dump(), receipt = release.receipt_trust.dump();
    EXPECT_EQ(VerifiedAuthorityBinding::verify(text, upper, actor, sha256_hex_of(actor), receipt,
                                               sha256_hex_of(receipt))
                  .error(),
              pinned);
    // The binding is intact here and the actor snapshot has a foreign pin; the message is the same
    // for either document.
    EXPECT_EQ(VerifiedAuthorityBinding::verify(text, sha256_hex_of(text), actor, sha256_hex_of("x"),
                                               receipt, sha256_hex_of(receipt))
                  .error(),
              pinned);
}

TEST(AuthorityBinding, CanonicalOrigins) {
    const std::string not_exact =
        "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)";
    // Two kinds of refusal are told apart. Text that gives no usable origin, such as a URL without
    // a host, is invalid; text that can be read but is not written in canonical form is not exact.
    // The second kind covers a trailing slash, upper case, the default port 443, user info, a
    // leading space and the short address 127.1. Plain HTTP passes for loopback hosts only. The
    // long host makes a URL of 8 + 2041 + 3 = 2052 characters.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"https://actor.example", "ok"},
        {"https://actor.example:8443", "ok"},
        {"http://localhost:8080", "ok"},
        {"http://127.0.0.1", "ok"},
        {"http://[::1]:9000", "ok"},
        {"https://actor.example/", not_exact},
        {"HTTPS://actor.example", not_exact},
        {"https://Actor.example", not_exact},
        {"https://actor.example:443", not_exact},
        {"https://user@actor.example", not_exact},
        {"https://actor.example/path", not_exact},
        {"https://actor.example?", not_exact},
        {"https://actor.example#f", not_exact},
        {"http://actor.example", not_exact},
        {"http://127.1", not_exact},
        {" https://actor.example", not_exact},
        {"https://" + std::string(2041, 'a') + ".ex", not_exact},
        {"not a url", "invalid authority origin"},
        {"https://", "invalid authority origin"},
    };
    for (const Case& c : cases) {
        auto r = authority_binding::canonical_origin(c.text);
        // Cutting the label to 40 characters keeps the long host from flooding a failure report.
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.message) << c.text.substr(0, 40);
    }
}

TEST(AuthorityBinding, IdentifierRule) {
    using authority_binding::identifier;
    EXPECT_TRUE(identifier("a"));
    EXPECT_TRUE(identifier(std::string(128, 'a')));
    // Punctuation is allowed after the first character; "-a" below shows that it may not come
    // first.
    EXPECT_TRUE(identifier("A1-.:_"));
    EXPECT_FALSE(identifier(""));
    EXPECT_FALSE(identifier(std::string(129, 'a')));
    EXPECT_FALSE(identifier("-a"));
    EXPECT_FALSE(identifier("a/b"));
    // The bytes are the UTF-8 form of an accented letter, so non-ASCII letters are refused.
    EXPECT_FALSE(identifier("caf\xC3\xA9"));
}

TEST(AuthorityBinding, ShapeAndIdentifiers) {
    const std::string shape = "invalid authority binding shape";
    const std::string ids = "authority binding identifiers or purpose are invalid";
    // Each change is made to a fresh valid binding. An extra, missing or wrongly typed member is a
    // shape error at the top level and in nested objects. Well-shaped values that break a rule
    // give the identifier message: an older contract name, a key id without its prefix, or a
    // receipt key id whose part before the suffix is empty or just a dash.
    struct Case {
        std::function<void(Json&)> change;
        std::string message;
    } cases[] = {
        {[](Json& b) { b["note"] = "x"; }, shape},
        {[](Json& b) { b["actor"]["note"] = "x"; }, shape},
        {[](Json& b) { b["vidudovu"]["note"] = "x"; }, shape},
        {[](Json& b) { b["recoveryAuthorities"].push_back(Json{{"note", "x"}}); }, shape},
        {[](Json& b) { b.erase("recoveryAuthorities"); }, shape},
        {[](Json& b) { b["actor"]["realmId"] = 5; }, shape},
        {[](Json& b) {
             // The array holds the right four strings in member order, so it proves that an object
             // is required and that position does not stand in for names.
             b["actor"] = Json::array(
                 {"https://actor.example", "realm-a", "rt-main", "actor-runtime:rt-main"});
         },
         shape},
        {[](Json& b) { b["contract"] = "corvanthel.desktop.authority-binding.v1"; }, ids},
        {[](Json& b) { b["actor"]["verificationKeyId"] = "rt-main"; }, ids},
        {[](Json& b) { b["actor"]["realmId"] = "-realm"; }, ids},
        {[](Json& b) { b["vidudovu"]["receiptKeyId"] = "-lantrove-host-enrollment-receipt"; }, ids},
        {[](Json& b) { b["vidudovu"]["receiptKeyId"] = "--lantrove-host-enrollment-receipt"; },
         ids},
        {[](Json& b) { b["vidudovu"]["receiptKeyId"] = "vid-receipt"; }, ids},
        {[](Json& b) { b["actor"]["baseUrl"] = "https://actor.example/"; },
         "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)"},
        {[](Json& b) { b["vidudovu"]["baseUrl"] = "nothing"; }, "invalid authority origin"},
    };
    for (const Case& c : cases) {
        Release release;
        c.change(release.binding);
        EXPECT_EQ(release.error(), c.message) << release.binding_text();
    }
    Release repeated;
    std::string text = repeated.binding_text();
    // The repeated member is spliced into the text right after the opening brace, since assigning
    // it through the JSON value would replace the first one.
    text.insert(1, R"("contract":"corvanthel.desktop.authority-binding.v2",)");
    EXPECT_EQ(repeated.verify_text(text).error(), shape);
    EXPECT_EQ(repeated.verify_text(repeated.binding_text() + "x").error(), shape);
}

TEST(AuthorityBinding, KeySetsAndPrimaryKeys) {
    Release absent_actor;
    // Runtime id and key id move together, so the identifier rule still holds and the failure
    // comes from the key lookup.
    absent_actor.binding["actor"]["runtimeId"] = "rt-other";
    absent_actor.binding["actor"]["verificationKeyId"] = "actor-runtime:rt-other";
    EXPECT_EQ(absent_actor.error(), "selected Actor authority is absent from the release keys");

    Release absent_receipt;
    absent_receipt.binding["vidudovu"]["receiptKeyId"] = "other-lantrove-host-enrollment-receipt";
    EXPECT_EQ(absent_receipt.error(),
              "selected Vidudovu receipt authority is absent from the release keys");

    Release reused;
    // Seed 101 is also the primary receipt key. The spare runtime is not selected by the binding,
    // so the reuse check must cover the whole actor trust map and not just the chosen key.
    reused.add_runtime("rt-spare", 101);
    EXPECT_EQ(reused.error(), "Actor and Vidudovu receipt authority must not reuse a key");

    Release unpaired;
    // Removing the bare id leaves its prefixed partner alone, and the actor trust error passes
    // through unchanged.
    unpaired.actor_trust.erase("rt-main");
    EXPECT_EQ(unpaired.error(), "Actor verification keys require exact runtime/key-ID pairs");

    Release bad_receipt;
    // The id "x" is acceptable, so the key text is what fails. The expected message carries the
    // prefix that the receipt trust verifier adds to parser errors.
    bad_receipt.receipt_trust["x"] = "short";
    EXPECT_EQ(bad_receipt.error(), "Vidudovu receipt trust: invalid Vidudovu receipt trust key");
}

TEST(AuthorityBinding, RouteRules) {
    const std::string route = "recovery authority route is invalid or ambiguous";
    const std::string distinct = "recovery Actor and Vidudovu authorities must use distinct keys";
    struct Case {
        std::function<void(Release&)> change;
        std::string message;
    } cases[] = {
        {[](Release& r) { r.binding["recoveryAuthorities"][0]["sourceActorRealmId"] = "realm-r1"; },
         route},
        {[](Release& r) {
             // A route that points back at the primary actor origin is refused, and the next case
             // does the same for the other origin.
             r.binding["recoveryAuthorities"][0]["actor"]["baseUrl"] = "https://actor.example";
         },
         route},
        {[](Release& r) {
             r.binding["recoveryAuthorities"][0]["vidudovu"]["baseUrl"] =
                 "https://vidudovu.example";
         },
         route},
        {[](Release& r) {
             // The bare runtime id exists in the trust map with the same key, yet the route is
             // refused because its key id must be the prefixed spelling.
             r.binding["recoveryAuthorities"][0]["actor"]["verificationKeyId"] = "rt-route1";
         },
         route},
        {[](Release& r) {
             // Route 2 takes both realms of route 1 while its origins stay different. The table
             // has no case where just one of the two realms repeats.
             r.binding["recoveryAuthorities"][1]["actor"]["realmId"] = "realm-r1";
             r.binding["recoveryAuthorities"][1]["vidudovu"]["realmId"] = "vid-r1";
         },
         route},
        {[](Release& r) {
             // The reverse of the case above: the origins repeat and the realms stay different.
             r.binding["recoveryAuthorities"][1]["actor"]["baseUrl"] = "https://actor1.example";
             r.binding["recoveryAuthorities"][1]["vidudovu"]["baseUrl"] = "https://vid1.example";
         },
         route},
        {[](Release& r) {
             // Endpoint errors inside a route keep their own message and are not folded into the
             // route message.
             r.binding["recoveryAuthorities"][0]["actor"]["baseUrl"] = "https://actor1.example:443";
         },
         "authority endpoint must be an exact canonical HTTPS origin (or loopback HTTP)"},
        {[](Release& r) {
             // Both ids change together, so the route is well formed and only the missing key can
             // be reported.
             r.binding["recoveryAuthorities"][0]["actor"]["runtimeId"] = "rt-none";
             r.binding["recoveryAuthorities"][0]["actor"]["verificationKeyId"] =
                 "actor-runtime:rt-none";
         },
         "recovery Actor authority is absent from the release keys"},
        {[](Release& r) {
             r.binding["recoveryAuthorities"][0]["vidudovu"]["receiptKeyId"] =
                 "none-lantrove-host-enrollment-receipt";
         },
         "recovery Vidudovu authority is absent from the release keys"},
        {[](Release& r) {
             // Route 2 borrows route 1's runtime. The key exists and the ids agree, so what
             // remains wrong is that two routes share one actor key.
             r.binding["recoveryAuthorities"][1]["actor"]["runtimeId"] = "rt-route1";
             r.binding["recoveryAuthorities"][1]["actor"]["verificationKeyId"] =
                 "actor-runtime:rt-route1";
         },
         distinct},
        {[](Release& r) {
             r.binding["recoveryAuthorities"][1]["vidudovu"]["receiptKeyId"] =
                 "vr1-lantrove-host-enrollment-receipt";
         },
         distinct},
        {[](Release& r) {
             // Here the shared key is the primary's own: a recovery route may not fall back on the
             // actor key it is meant to stand apart from.
             r.binding["recoveryAuthorities"][0]["actor"]["runtimeId"] = "rt-main";
             r.binding["recoveryAuthorities"][0]["actor"]["verificationKeyId"] =
                 "actor-runtime:rt-main";
         },
         distinct},
        {[](Release& r) {
             r.binding["recoveryAuthorities"][0]["vidudovu"]["receiptKeyId"] =
                 "vid-lantrove-host-enrollment-receipt";
         },
         distinct},
        {[](Release& r) { r.receipt_trust["vr1-lantrove-host-enrollment-receipt"] = key_text(12); },
         distinct},
    };
    // Two routes are needed because several cases compare one with the other. In the last case
    // seed 12 equals 10 + 2, the actor seed of route 2, so a receipt key of one route clashes with
    // the actor key of another across both role and route.
    for (const Case& c : cases) {
        Release release;
        release.add_route(1);
        release.add_route(2);
        c.change(release);
        EXPECT_EQ(release.error(), c.message) << c.message;
    }
}

TEST(AuthorityBinding, RouteLookups) {
    Release release;
    release.add_route(1);
    release.add_route(2);
    // Giving the second route another source realm lets the lookup by source return exactly one
    // route for realm-a.
    release.binding["recoveryAuthorities"][1]["sourceActorRealmId"] = "realm-b";
    auto verified = release.verify().value();
    auto for_a = verified.recovery_authorities_for_source("realm-a");
    ASSERT_EQ(for_a.size(), 1u);
    EXPECT_EQ(for_a[0]->actor.base_url, "https://actor1.example");
    EXPECT_TRUE(verified.recovery_authorities_for_source("realm-c").empty());
    ASSERT_NE(verified.recovery_authority_for_actor_origin("https://actor2.example"), nullptr);
    EXPECT_EQ(verified.recovery_authority_for_actor_origin("https://actor2.example")
                  ->source_actor_realm_id,
              "realm-b");
    // Origins are matched as exact text, so a trailing slash finds nothing and the result is a
    // null pointer.
    EXPECT_EQ(verified.recovery_authority_for_actor_origin("https://actor2.example/"), nullptr);
}

TEST(AuthorityBinding, ScopeTransition) {
    Release base;
    base.add_route(1);
    // Each candidate below starts from this binding and differs from it in one respect, so a
    // refusal can be traced to that change.
    const auto installed = base.verify().value();
    Release routes_changed = base;
    routes_changed.binding["recoveryAuthorities"] = Json::array();
    const auto candidate_routes = routes_changed.verify().value();
    Release vid_realm_changed = base;
    vid_realm_changed.binding["vidudovu"]["realmId"] = "vid-new";
    const auto candidate_vid_realm = vid_realm_changed.verify().value();
    Release actor_changed = base;
    actor_changed.binding["actor"]["realmId"] = "realm-new";
    const auto candidate_actor = actor_changed.verify().value();
    Release vid_origin_changed = base;
    vid_origin_changed.binding["vidudovu"]["baseUrl"] = "https://vid-new.example";
    const auto candidate_vid_origin = vid_origin_changed.verify().value();

    const std::string scope = "corvanthel-local-installation-v1";
    const std::string refused = "upgrade would change custody scope or replace same-sequence trust";
    // The default scope equals the one the candidates use; one case passes another name to make
    // the scopes differ.
    auto verified_at = [&](std::uint64_t sequence,
                           std::string s = "corvanthel-local-installation-v1") {
        return PreviousAuthorityScope(VerifiedAuthorityScope{sequence, installed, std::move(s)});
    };
    // Moving from 13 to 14, the routes or the Vidudovu realm may change, but the actor realm and
    // the Vidudovu origin may not. At 14 to 14 the binding must be identical. Going from 15 to 14,
    // a previous sequence of 0 and a different scope are refused. With no previous scope any of
    // this is moot and the changed actor passes, while an unverified one blocks even an unchanged
    // binding. A candidate sequence of 0 or a malformed scope name has its own message.
    struct Case {
        PreviousAuthorityScope previous;
        const VerifiedAuthorityBinding* candidate;
        std::uint64_t sequence;
        std::string scope;
        std::string result;
    } cases[] = {
        {NoPreviousAuthorityScope{}, &candidate_actor, 14, scope, "ok"},
        {UnverifiedAuthorityScope{}, &installed, 14, scope,
         "previous authority scope requires verified preparation or recovery"},
        {verified_at(13), &candidate_routes, 14, scope, "ok"},
        {verified_at(13), &candidate_vid_realm, 14, scope, "ok"},
        {verified_at(13), &candidate_actor, 14, scope, refused},
        {verified_at(13), &candidate_vid_origin, 14, scope, refused},
        {verified_at(14), &installed, 14, scope, "ok"},
        {verified_at(14), &candidate_routes, 14, scope, refused},
        {verified_at(15), &installed, 14, scope, refused},
        {verified_at(0), &installed, 14, scope, refused},
        {verified_at(13, "other-scope"), &installed, 14, scope, refused},
        {verified_at(13), &installed, 0, scope, "invalid candidate release or application scope"},
        {verified_at(13), &installed, 14, "-scope",
         "invalid candidate release or application scope"},
    };
    for (const Case& c : cases) {
        auto r = validate_scope_transition(c.previous, *c.candidate, c.sequence, c.scope);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.sequence;
    }
}

class BundledAuthorityBinding : public corvanthel::testing::TempFolderTest {};

TEST_F(BundledAuthorityBinding, ReadsBytesAsTheyAreOrOneMessage) {
    const fs::path file = root_ / std::string(authority_binding_file_name);
    put(file, "not even JSON", 0644);
    // The reader checks the file and not its content, so text that is not JSON comes back as it
    // is. Parsing belongs to the verifier.
    EXPECT_EQ(read_bundled_authority_binding(file).value(), "not even JSON");
    const std::string hidden = "authority-binding resource is missing, unsafe or oversized";
    fs::create_symlink(file, root_ / "link.json");
    EXPECT_EQ(read_bundled_authority_binding(root_ / "link.json").error(), hidden);
    // A relative path gets the same message as a link, so a caller cannot tell the reasons apart.
    EXPECT_EQ(read_bundled_authority_binding("relative.json").error(), hidden);
    put(file, "{}", 0666);
    EXPECT_EQ(read_bundled_authority_binding(file).error(), hidden);
    EXPECT_EQ(installed_authority_binding_path("/home/u"),
              fs::path("/home/u/Library/Application Support/Corvanthel/AccountService/"
                       "authority-binding.json"));
}

} // namespace
} // namespace corvanthel
