/*
 * Runs `verify` over a table of altered inputs and compares the error text it returns, then checks
 * the values a verified result exposes and how its `resolve` selects a service. Each table row
 * edits a fresh fixture or installs a function that produces the text. The test body renders
 * document and policy after that edit, so a changed payload member is signed along with the rest,
 * while a change made to the rendered text is not covered by the signature. Errors are matched
 * word for word, and some rows break two things at once, so both the wording and the order of the
 * checks are pinned here.
 */
#include "corvanthel/network_bootstrap/verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvanthel/foundation/encoding.hpp"
#include "network_bootstrap_fixture.hpp"

namespace corvanthel::network_bootstrap {
namespace {

using json::Value;
using testing::BootstrapFixture;

const std::string bootstrap_suffix = "/.well-known/corvanthel/bootstrap.json";
constexpr std::uint64_t verify_now = BootstrapFixture::now;
// The first integer that is refused. The error depends on where it turns up: "size/time limit" as
// the time given to `verify`, "noncanonical number" as a policy member, "checkpoint sequence" in a
// checkpoint, and "validity window" as the time given to `resolve`.
constexpr std::uint64_t k2p53 = std::uint64_t{1} << 53;

// What one mutation case hands to `verify`.
struct Inputs {
    BootstrapFixture fixture;
    std::uint64_t now = verify_now;
    // Left empty, `verify` gets no earlier state to compare with, so the rollback and equivocation
    // errors need a row that sets it.
    std::optional<Checkpoint> checkpoint;
    // Replaces the signed document text when set.
    std::function<std::string(const BootstrapFixture&)> document;
    // Replaces the policy text when set. It is needed for texts that the `fixture.policy` value
    // cannot hold, such as broken JSON, a repeated member or special indentation.
    std::function<std::string(const BootstrapFixture&)> policy;
};

struct Case {
    std::string name;
    // Runs on a new `Inputs` before any text is rendered. It may edit the fixture, set the text
    // functions, or do both.
    std::function<void(Inputs&)> mutate;
    std::string expected; // empty: verification succeeds
};

// GoogleTest finds this overload through the namespace of `Case`, so it has to stay in the same
// one. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string base64_of(std::vector<std::uint8_t> bytes) {
    return encoding::base64_encode(std::span<const std::uint8_t>(bytes));
}

// Changes the first match and returns the text as it was when there is none. If the fixture's
// wording changes so that `from` no longer occurs, a row expecting an error fails because the
// untouched document verifies.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Returns a reference into the fixture's payload, so assigning through it changes what is signed
// later.
Value& first_service(Inputs& in) {
    return in.fixture.payload["services"][0];
}
Value& first_seed(Inputs& in) {
    return in.fixture.payload["chains"][0]["seeds"][0];
}

// The group order L of Ed25519, little-endian.
const std::array<std::uint8_t, 32> group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Builds the rows. The helpers below return closures that capture by copy, because they run long
// after the helper call and its arguments are gone. A row usually breaks one rule and leaves the
// rest valid, so the expected text names that rule's check.
std::vector<Case> cases() {
    // The member is replaced before the document is signed, so the signature matches the new value
    // and the error comes from the member's own check.
    auto set_payload = [](std::string member, Value value) {
        return [=](Inputs& in) { in.fixture.payload[member] = value; };
    };
    auto set_policy = [](std::string member, Value value) {
        return [=](Inputs& in) { in.fixture.policy[member] = value; };
    };
    // Sets both ends together because the rules relate them to each other as well as to the clock.
    // For example, `window(verify_now - 10, verify_now + 1)` is accepted, while an expiry equal to
    // `verify_now` is already too late.
    auto window = [](std::uint64_t issued, std::uint64_t expires) {
        return [=](Inputs& in) {
            in.fixture.payload["issuedAt"] = issued;
            in.fixture.payload["expiresAt"] = expires;
        };
    };
    // Switches the fixture to public scope and then adds the origin, so the stricter public rules
    // apply to it: plain http, IP addresses and names without a dot are refused.
    auto public_origin = [](std::string origin) {
        return [=](Inputs& in) {
            in.fixture.make_public();
            in.fixture.policy["origins"].push_back(origin);
        };
    };
    auto local_origin = [](std::string origin) {
        return [=](Inputs& in) { in.fixture.policy["origins"].push_back(origin); };
    };
    // An empty digest stands for the digest of the fixture's own payload. It is worked out when
    // the row runs, since no fixture exists while the table is being built.
    auto checkpoint = [](std::uint64_t sequence, std::string digest) {
        return [=](Inputs& in) {
            in.checkpoint =
                Checkpoint{sequence, digest.empty() ? in.fixture.payload_digest() : digest};
        };
    };
    // Has the accepted form of a hash, 64 lower-case hex digits, so it passes the form check and
    // the comparison with the payload digest decides. The same length in upper case is refused as
    // an invalid hash.
    const std::string other_digest(64, 'b');

    return {
        {"valid local document", [](Inputs&) {}, ""},
        {"valid public document", [](Inputs& in) { in.fixture.make_public(); }, ""},

        // Sizes, time and the text forms.
        {"document of exactly the limit is parsed",
         [](Inputs& in) { in.document = [](auto&) { return std::string(max_text_bytes, ' '); }; },
         "Bootstrap malformed envelope"},
        {"document one byte over the limit",
         [](Inputs& in) {
             // The text is all spaces, which is not JSON either. At exactly the limit the parser
             // reports a malformed envelope, and one byte more gives the size error, so length is
             // tested before parsing.
             in.document = [](auto&) { return std::string(max_text_bytes + 1, ' '); };
         },
         "Bootstrap size/time limit"},
        {"policy one byte over the limit",
         [](Inputs& in) { in.policy = [](auto&) { return std::string(max_text_bytes + 1, ' '); }; },
         "Bootstrap size/time limit"},
        {"time at 2^53", [](Inputs& in) { in.now = k2p53; }, "Bootstrap size/time limit"},
        {"document not JSON", [](Inputs& in) { in.document = [](auto&) { return "{"; }; },
         "Bootstrap malformed envelope"},
        {"policy not JSON", [](Inputs& in) { in.policy = [](auto&) { return "[1,"; }; },
         "Bootstrap malformed policy"},
        {"space after a colon",
         [](Inputs& in) {
             // The JSON value stays the same and only its spelling changes, yet it is refused: the
             // document has to match its compact form byte for byte. The policy is not held to
             // this, as the indented row below shows.
             in.document = [](auto& f) {
                 return replace_once(f.document(), "\"keyId\":", "\"keyId\": ");
             };
         },
         "Bootstrap noncanonical wire"},
        {"members in another order",
         [](Inputs& in) {
             // Cuts `keyId` from the front and puts it back just before `signature`. The members
             // and values are the same as before, so only their order can cause the error.
             in.document = [](auto& f) {
                 std::string doc = f.document();
                 auto key = replace_once(doc, "{\"keyId\":\"release-1\",", "{");
                 return replace_once(key, "\"signature\"", "\"keyId\":\"release-1\",\"signature\"");
             };
         },
         "Bootstrap noncanonical wire"},
        {"repeated member in the document",
         [](Inputs& in) {
             // Both copies hold the same value, so a parser that keeps one of them would see
             // nothing wrong. The repeat shows up in the wire text.
             in.document = [](auto& f) {
                 return replace_once(f.document(), "{\"keyId\":\"release-1\",",
                                     "{\"keyId\":\"release-1\",\"keyId\":\"release-1\",");
             };
         },
         "Bootstrap noncanonical wire"},
        {"policy indented in another member order",
         [](Inputs& in) { in.policy = [](auto& f) { return f.policy.dump(4); }; }, ""},
        {"policy repeated member keeps the last",
         [](Inputs& in) {
             // Puts a public scope ahead of the fixture's own scope member. The later one wins, so
             // the policy still agrees with the local payload and verification succeeds.
             in.policy = [](auto& f) {
                 return replace_once(f.policy.dump(), "{", "{\"scope\":\"public\",");
             };
         },
         ""},
        {"policy holding 1.5", set_policy("extra", 1.5), "Bootstrap noncanonical number"},
        {"document holding a non-ASCII string",
         [](Inputs& in) {
             // The two bytes are valid UTF-8 for one accented letter, so parsing succeeds and the
             // string rule refuses it. The edit also breaks the signature, but the string error is
             // reported first.
             in.document = [](auto& f) {
                 return replace_once(f.document(), "release-2024.1", "r\xc3\xa9");
             };
         },
         "Bootstrap noncanonical string"},

        // Object shapes.
        {"extra envelope member",
         [](Inputs& in) {
             // The new member goes ahead of `keyId`, where sorted order puts it, so the set of
             // fields is what fails and not the wire form.
             in.document = [](auto& f) {
                 return replace_once(f.document(), "{\"keyId\"", "{\"extra\":1,\"keyId\"");
             };
         },
         "Bootstrap invalid fields"},
        {"extra policy member", set_policy("extra", 1), "Bootstrap invalid fields"},
        {"policy not an object", [](Inputs& in) { in.policy = [](auto&) { return "[]"; }; },
         "Bootstrap expected object"},

        // Policy checks run before any payload check.
        {"policy networkId not a string", set_policy("networkId", 5), "Bootstrap expected string"},
        {"policy networkId with a space", set_policy("networkId", "bad id"),
         "Bootstrap identifier"},
        {"policy networkId starting with a dot", set_policy("networkId", ".net"),
         "Bootstrap identifier"},
        {"policy networkId of 129 bytes", set_policy("networkId", std::string(129, 'n')),
         "Bootstrap identifier"},
        {"policy scope other word", set_policy("scope", "private"), "Bootstrap scope"},
        {"minimumSequence 0", set_policy("minimumSequence", 0), "Bootstrap sequence floor"},
        {"minimumSequence negative", set_policy("minimumSequence", -1),
         "Bootstrap invalid integer"},
        {"minimumSequence 2^53", set_policy("minimumSequence", k2p53),
         "Bootstrap noncanonical number"},
        {"policy check precedes payload check",
         [](Inputs& in) {
             // Either edit fails by itself, the second with "Bootstrap contract". Getting the
             // scope error shows that the policy is judged first.
             in.fixture.policy["scope"] = "private";
             in.fixture.payload["contract"] = "other";
         },
         "Bootstrap scope"},
        {"no origins", set_policy("origins", Value::array()), "Bootstrap list size"},
        {"repeated origin", local_origin("https://vidudovu.example.com"),
         "Bootstrap duplicate entry"},
        {"empty origin", local_origin(""), "Bootstrap invalid origin"},
        {"origin with default port", local_origin("https://a.example.com:443"),
         "Bootstrap invalid origin"},
        {"origin with upper-case host", local_origin("https://A.example.com"),
         "Bootstrap invalid origin"},
        {"origin with trailing slash", local_origin("https://a.example.com/"),
         "Bootstrap invalid origin"},
        {"origin with user name", local_origin("https://user@a.example.com"),
         "Bootstrap invalid origin"},
        {"origin with another scheme", local_origin("ftp://a.example.com"),
         "Bootstrap invalid origin"},
        {"local loopback origin with port", local_origin("http://127.0.0.1:8080"), ""},
        {"public http origin", public_origin("http://a.example.com"),
         "Bootstrap public HTTPS required"},
        {"public IPv4 origin", public_origin("https://10.0.0.1"), "Bootstrap public hostname"},
        {"public IPv6 origin", public_origin("https://[::1]"), "Bootstrap public hostname"},
        {"public name without a dot", public_origin("https://intranet"),
         "Bootstrap public hostname"},
        {"public .local name", public_origin("https://printer.local"), "Bootstrap public hostname"},
        {"public .test name", public_origin("https://a.test"), "Bootstrap public hostname"},
        {"public label ending in a hyphen", public_origin("https://a-.example.com"),
         "Bootstrap public hostname"},
        {"public port allowed", public_origin("https://a.example.com:8443"), ""},
        {"two keys without keyId",
         set_policy("keys", Value::array({Value{{"publicKeyBase64", "x"}},
                                          Value{{"publicKeyBase64", "y"}}})),
         "Bootstrap duplicate entry"},
        {"too many keys",
         [](Inputs& in) {
             // The nine entries have different ids and a well-formed key, so neither the duplicate
             // check nor the key check can explain the failure, only the count.
             Value keys = Value::array();
             for (int i = 0; i < 9; ++i) {
                 keys.push_back(Value{{"keyId", "k" + std::to_string(i)},
                                      {"publicKeyBase64",
                                       BootstrapFixture::key_base64(in.fixture.key.public_key())}});
             }
             in.fixture.policy["keys"] = keys;
         },
         "Bootstrap list size"},
        {"key without publicKeyBase64",
         [](Inputs& in) { in.fixture.policy["keys"][1].erase("publicKeyBase64"); },
         "Bootstrap invalid fields"},
        {"key not base64",
         [](Inputs& in) { in.fixture.policy["keys"][1]["publicKeyBase64"] = "!!!!"; },
         "Bootstrap invalid base64"},
        {"key of 31 bytes",
         [](Inputs& in) {
             // Entry 1 is not the key that signs the document. The error still appears, so a
             // malformed key spoils the policy even when the document does not name it.
             in.fixture.policy["keys"][1]["publicKeyBase64"] =
                 base64_of(std::vector<std::uint8_t>(31, 1));
         },
         "Bootstrap invalid key/signature length"},
        {"key with unused bits set",
         [](Inputs& in) {
             // 32 bytes take 43 base64 characters plus one `=`. Those characters carry 258 bits
             // for 256 bits of data, so the last one has two spare bits that must be zero.
             // Changing it from `A` (0) to `B` (1) sets one of them, and the key is refused
             // although a lenient decoder would still give 32 bytes.
             std::string text = base64_of(std::vector<std::uint8_t>(32, 0));
             text[text.size() - 2] = 'B';
             in.fixture.policy["keys"][1]["publicKeyBase64"] = text;
         },
         "Bootstrap invalid key/signature length"},
        {"genesis not an object", set_policy("chainGenesis", Value::array()),
         "Bootstrap genesis policy"},
        {"seventeen genesis entries",
         [](Inputs& in) {
             // The fixture already has one entry, so sixteen more make seventeen.
             for (int i = 0; i < 16; ++i) {
                 in.fixture.policy["chainGenesis"]["g" + std::to_string(i)] = std::string(64, '0');
             }
         },
         "Bootstrap genesis limit"},
        {"genesis hash in upper case",
         [](Inputs& in) { in.fixture.policy["chainGenesis"]["chain-b"] = std::string(64, 'A'); },
         "Bootstrap invalid hash"},
        {"genesis name not an identifier",
         [](Inputs& in) { in.fixture.policy["chainGenesis"]["bad name"] = std::string(64, '0'); },
         "Bootstrap identifier"},

        // Payload members.
        {"payload member missing", [](Inputs& in) { in.fixture.payload.erase("chains"); },
         "Bootstrap invalid fields"},
        {"contract other text", set_payload("contract", "corvanthel.other"), "Bootstrap contract"},
        {"revision 2", set_payload("revision", 2), "Bootstrap contract"},
        {"network differs", set_payload("networkId", "corvanthel-other"),
         "Bootstrap network/scope mismatch"},
        {"scope differs", set_payload("scope", "public"), "Bootstrap network/scope mismatch"},
        {"empty releaseId", set_payload("releaseId", ""), "Bootstrap identifier"},
        {"sequence below the floor", set_policy("minimumSequence", 8), "Bootstrap sequence floor"},
        {"sequence equal to the floor", set_policy("minimumSequence", 7), ""},
        {"sequence negative", set_payload("sequence", -7), "Bootstrap invalid integer"},

        // Validity window around now = 1,000,000.
        {"issued 300 s ahead", window(verify_now + 300, verify_now + 1000), ""},
        {"issued 301 s ahead", window(verify_now + 301, verify_now + 1000),
         "Bootstrap validity window"},
        {"expires now", window(verify_now - 10, verify_now), "Bootstrap validity window"},
        {"expires one second after now", window(verify_now - 10, verify_now + 1), ""},
        {"validity of exactly 90 days", window(verify_now - 10, verify_now - 10 + 7'776'000), ""},
        {"validity one second over 90 days", window(verify_now - 10, verify_now - 9 + 7'776'000),
         "Bootstrap validity window"},
        {"issued equal to expiry", window(verify_now + 5, verify_now + 5),
         "Bootstrap validity window"},

        // Mirrors.
        {"public document with one mirror",
         [](Inputs& in) {
             in.fixture.make_public();
             // Leaves a single mirror, which is too few in public scope. Local scope accepts that
             // count, as the one-element lists further down get past the size check and fail on
             // the mirror's path or origin.
             in.fixture.payload["mirrors"].erase(1);
         },
         "Bootstrap list size"},
        {"five mirrors",
         [](Inputs& in) {
             Value mirrors = Value::array();
             for (int i = 0; i < 5; ++i) {
                 // These are not valid mirror addresses, so the size error also shows that the
                 // count is checked before the entries.
                 mirrors.push_back("m" + std::to_string(i));
             }
             in.fixture.payload["mirrors"] = mirrors;
         },
         "Bootstrap list size"},
        {"repeated mirror",
         [](Inputs& in) {
             in.fixture.payload["mirrors"].push_back(in.fixture.payload["mirrors"][0]);
         },
         "Bootstrap duplicate entry"},
        {"mirror without the suffix",
         set_payload("mirrors", Value::array({"https://mirror.example.net/bootstrap.json"})),
         "Bootstrap mirror path"},
        {"mirror that is only the suffix", set_payload("mirrors", Value::array({bootstrap_suffix})),
         "Bootstrap invalid origin"},
        {"mirror of an unapproved origin",
         set_payload("mirrors", Value::array({"https://other.example.net" + bootstrap_suffix})),
         "Bootstrap unapproved mirror"},
        {"mirror with a doubled slash",
         set_payload("mirrors", Value::array({"https://mirror.example.net/" + bootstrap_suffix})),
         "Bootstrap invalid origin"},

        // Services.
        {"lane without family",
         [](Inputs& in) { first_service(in)["runtimeNetworkLaneId"] = "lane-1"; },
         "Bootstrap incomplete family/lane"},
        {"family and lane",
         [](Inputs& in) {
             // The two members form a pair: a lane alone is reported as incomplete, and both
             // together are accepted.
             first_service(in)["runtimeFamilyId"] = "family-1";
             first_service(in)["runtimeNetworkLaneId"] = "lane-1";
         },
         ""},
        {"service origin not approved",
         [](Inputs& in) {
             // Removes the first service's origin and adds another in its place. The list is still
             // well formed and not empty, so the failure comes from the service and not from the
             // policy.
             in.fixture.policy["origins"].erase(0);
             in.fixture.policy["origins"].push_back("https://other.example.com");
         },
         "Bootstrap unapproved service origin"},
        {"service origin not canonical",
         [](Inputs& in) { first_service(in)["origin"] = "https://vidudovu.example.com/"; },
         "Bootstrap invalid origin"},
        {"two services with one id",
         [](Inputs& in) { in.fixture.payload["services"][1]["id"] = "vidudovu-main"; },
         "Bootstrap duplicate entry"},
        {"service with an extra member", [](Inputs& in) { first_service(in)["extra"] = ""; },
         "Bootstrap invalid fields"},
        {"empty kind", [](Inputs& in) { first_service(in)["kind"] = ""; }, "Bootstrap identifier"},
        {"repeated capability",
         [](Inputs& in) { first_service(in)["capabilities"].push_back("sessions"); },
         "Bootstrap duplicate entry"},
        {"capability not an identifier",
         [](Inputs& in) { first_service(in)["capabilities"] = Value::array({"a b"}); },
         "Bootstrap identifier"},

        // Defaults.
        {"defaults not an object", set_payload("defaults", Value::array()), "Bootstrap defaults"},
        {"no defaults", set_payload("defaults", Value::object()), "Bootstrap defaults size"},
        {"default naming no service",
         [](Inputs& in) { in.fixture.payload["defaults"]["actor"] = "actor-gone"; },
         "Bootstrap missing default service"},

        // Chains and seeds.
        {"genesis differs from the policy",
         [](Inputs& in) { in.fixture.payload["chains"][0]["genesisHash"] = std::string(64, 'c'); },
         "Bootstrap genesis mismatch"},
        {"chain unknown to the policy",
         [](Inputs& in) { in.fixture.payload["chains"][0]["chainNetworkId"] = "chain-z"; },
         "Bootstrap genesis mismatch"},
        {"seed port 0", [](Inputs& in) { first_seed(in)["port"] = 0; }, "Bootstrap seed port"},
        {"seed port 65536", [](Inputs& in) { first_seed(in)["port"] = 65'536; },
         "Bootstrap seed port"},
        {"seed port 65535", [](Inputs& in) { first_seed(in)["port"] = 65'535; }, ""},
        {"local seed with upper case and digits",
         [](Inputs& in) { first_seed(in)["hostname"] = "Seed-01.Example"; }, ""},
        {"local seed with an underscore", [](Inputs& in) { first_seed(in)["hostname"] = "seed_1"; },
         "Bootstrap seed hostname"},
        {"public seed with upper case",
         [](Inputs& in) {
             in.fixture.make_public();
             // Upper case is allowed in a local seed name, as the `Seed-01.Example` row shows, but
             // not in a public one.
             first_seed(in)["hostname"] = "Seed-01.Example.com";
         },
         "Bootstrap public hostname"},

        // Keys and signatures.
        {"unknown key id", [](Inputs& in) { in.fixture.key_id = "release-9"; },
         "Bootstrap untrusted key"},
        {"key that is not a curve point",
         [](Inputs& in) {
             // Entry 0 is the key the document names by default. The value has the right length,
             // so it passes the length check and fails when it is decoded as a point, which has
             // its own error text.
             std::vector<std::uint8_t> y2(32, 0);
             y2[0] = 2; // y = 2 has no x on the curve
             in.fixture.policy["keys"][0]["publicKeyBase64"] = base64_of(y2);
         },
         "Bootstrap invalid key"},
        {"small-order key",
         [](Inputs& in) {
             // The encoding of y = 1 is the neutral element of the curve. It does decode to a
             // point, so the result is an invalid signature and not, as in the row above, an
             // invalid key.
             std::vector<std::uint8_t> identity(32, 0);
             identity[0] = 1;
             in.fixture.policy["keys"][0]["publicKeyBase64"] = base64_of(identity);
         },
         "Bootstrap invalid signature"},
        {"signed by another policy key",
         [](Inputs& in) {
             // The document still names `release-1`, so the signature is checked against that key,
             // and the other policy key that would match is not tried.
             in.document = [](auto& f) { return f.document_signed_by(f.other_key); };
         },
         "Bootstrap invalid signature"},
        {"signed by the other key and named so",
         [](Inputs& in) {
             // With the id changed to match the signer, the same signature is accepted. The id is
             // set before the document is rendered and so ends up in the envelope.
             in.fixture.key_id = "release-2";
             in.document = [](auto& f) { return f.document_signed_by(f.other_key); };
         },
         ""},
        {"payload changed after signing",
         [](Inputs& in) {
             in.document = [](auto& f) {
                 // The new text has the same length and is still a valid identifier, so the
                 // signature is the check left to notice the change.
                 return replace_once(f.document(), "release-2024.1", "release-2024.2");
             };
         },
         "Bootstrap invalid signature"},
        {"signature with S not reduced",
         [](Inputs& in) {
             in.document = [](auto& f) {
                 // Bytes 32 to 63 hold S, lowest byte first. The loop adds the group order L with
                 // carry: 0xff + 0xed = 0x1ec stores 0xec and carries 1. S + L stays below 2^254,
                 // so nothing is lost at the top. Multiples of L vanish in the curve equation, so
                 // the range rule S < L is what has to refuse this signature.
                 auto sig = f.signature(f.key);
                 unsigned carry = 0;
                 for (std::size_t i = 0; i < 32; ++i) {
                     unsigned sum = sig[32 + i] + group_order[i] + carry;
                     sig[32 + i] = static_cast<std::uint8_t>(sum);
                     carry = sum >> 8;
                 }
                 return f.document_with_signature(
                     encoding::base64_encode(std::span<const std::uint8_t>(sig)));
             };
         },
         "Bootstrap invalid signature"},
        {"signature with small-order R",
         [](Inputs& in) {
             in.document = [](auto& f) {
                 auto sig = f.signature(f.key);
                 // The first 32 bytes are R. They become the encoding of the neutral element while
                 // S stays as it was, so the signature keeps its 64 bytes and passes the length
                 // check.
                 std::fill(sig.begin(), sig.begin() + 32, 0);
                 sig[0] = 1;
                 return f.document_with_signature(
                     encoding::base64_encode(std::span<const std::uint8_t>(sig)));
             };
         },
         "Bootstrap invalid signature"},
        {"signature of 63 bytes",
         [](Inputs& in) {
             in.document = [](auto& f) {
                 // 63 bytes encode to 84 characters with no padding, which is valid base64, so the
                 // decoded length is what gets refused.
                 return f.document_with_signature(base64_of(std::vector<std::uint8_t>(63, 1)));
             };
         },
         "Bootstrap invalid key/signature length"},

        // Checkpoints.
        {"checkpoint of the same document", checkpoint(7, ""), ""},
        {"checkpoint lower", checkpoint(6, other_digest), ""},
        {"same sequence, other payload", checkpoint(7, other_digest), "Bootstrap equivocation"},
        {"rollback", checkpoint(8, other_digest), "Bootstrap rollback"},
        {"checkpoint sequence 0", checkpoint(0, other_digest), "Bootstrap checkpoint sequence"},
        {"checkpoint sequence 2^53", checkpoint(k2p53, other_digest),
         "Bootstrap checkpoint sequence"},
        {"checkpoint digest malformed", checkpoint(7, std::string(64, 'B')),
         "Bootstrap invalid hash"},
        {"bad signature reported before rollback",
         [](Inputs& in) {
             // Sequence 99 is above the document's 7 and would count as a rollback. The signature
             // error comes first, so the checkpoint is not consulted for a document that fails its
             // signature.
             in.checkpoint = Checkpoint{99, std::string(64, 'b')};
             in.document = [](auto& f) { return f.document_signed_by(f.other_key); };
         },
         "Bootstrap invalid signature"},
    };
}

// Holds no state: the test body makes its own `Inputs`, so edits from one row cannot reach
// another.
class VerifyMutation : public ::testing::TestWithParam<Case> {};

TEST_P(VerifyMutation, GivesTheFirstFailingCheck) {
    const Case& c = GetParam();
    Inputs in;
    // Has to come before the two texts are produced, because they are rendered and signed from the
    // edited fixture.
    c.mutate(in);
    std::string document = in.document ? in.document(in.fixture) : in.fixture.document();
    std::string policy = in.policy ? in.policy(in.fixture) : in.fixture.policy_text();
    auto result = verify(document, policy, in.now, in.checkpoint);
    if (c.expected.empty()) {
        EXPECT_TRUE(result) << result.error();
    } else {
        // Stops the test here on an unexpected success, so `error()` is not read from a result
        // that holds a value.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
    }
}

// GoogleTest allows only letters, digits and underscores in these names, so "time at 2^53" becomes
// `time_at_2_53`. Two rows whose names differ just in punctuation would collide, so names must
// stay distinct after the replacement.
INSTANTIATE_TEST_SUITE_P(Table, VerifyMutation, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string name;
    for (char ch : info.param.name) {
        // The cast matters because `std::isalnum` is undefined for negative values, which a plain
        // `char` can hold.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
});

// Checks that a verified result reports what was signed, using the fixture's own digest and
// payload text as the reference.
TEST(Verify, GivesServicesDigestAndSequenceOfTheSignedPayload) {
    BootstrapFixture f;
    auto verified = verify(f.document(), f.policy_text(), verify_now, std::nullopt);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->sequence(), 7u);
    EXPECT_EQ(verified->payload_sha256(), f.payload_digest());
    // The signed text is the payload member exactly as it stands in the document.
    EXPECT_NE(f.document().find("\"payload\":" + f.payload_text() + ","), std::string::npos);
    // The size is asserted first because the lines below index both entries.
    ASSERT_EQ(verified->services().size(), 2u);
    EXPECT_EQ(verified->services()[0].id, "vidudovu-main");
    EXPECT_EQ(verified->services()[0].origin, "https://vidudovu.example.com");
    EXPECT_EQ(verified->services()[0].capabilities, std::vector<std::string>{"sessions"});
    EXPECT_EQ(verified->services()[1].kind, "actor");
    // The checkpoint combines the sequence and digest checked above. Passing such a pair back to
    // `verify` with the same document is accepted, as the "checkpoint of the same document" row
    // shows.
    EXPECT_EQ(verified->checkpoint(), (Checkpoint{7, f.payload_digest()}));
}

// Starts from calls that succeed, then varies the selector, kind, realm, runtime pair or time to
// see which check refuses.
TEST(Resolve, SelectsTheDefaultServiceAndChecksItsBinding) {
    BootstrapFixture f;
    // The family and lane are set before signing, so the service is bound to a runtime pair that
    // the calls below can match or miss.
    f.payload["services"][0]["runtimeFamilyId"] = "family-1";
    f.payload["services"][0]["runtimeNetworkLaneId"] = "lane-1";
    auto verified = verify(f.document(), f.policy_text(), verify_now, std::nullopt);
    ASSERT_TRUE(verified) << verified.error();

    // Passing no realm and no runtime pair leaves those bindings unchecked: the service has a
    // pair, yet it is returned without one being named. The next call supplies both and they must
    // match.
    auto service =
        verified->resolve("vidudovu", "vidudovu", std::nullopt, std::nullopt, verify_now);
    ASSERT_TRUE(service) << service.error();
    EXPECT_EQ(service->id, "vidudovu-main");
    EXPECT_TRUE(verified->resolve("vidudovu", "vidudovu", "realm-1",
                                  RuntimePair{"family-1", "lane-1"}, verify_now));

    struct {
        std::string selector, kind;
        std::optional<std::string> realm;
        std::optional<RuntimePair> runtime;
        // `resolve` checks the window again with the time of the call, so a result that verified
        // earlier can be refused later. One day on (86,400 s) it has expired, and 401 s before
        // `verify_now` is too early.
        std::uint64_t now;
        std::string expected;
    } const failures[] = {
        {"relay", "relay", {}, {}, verify_now, "Bootstrap missing selection"},
        {"vidudovu", "actor", {}, {}, verify_now, "Bootstrap authority/scope mismatch"},
        {"vidudovu", "vidudovu", "realm-2", {}, verify_now, "Bootstrap authority/scope mismatch"},
        {"vidudovu",
         "vidudovu",
         {},
         RuntimePair{"family-1", "lane-2"},
         verify_now,
         "Bootstrap authority/scope mismatch"},
        {"vidudovu", "vidudovu", {}, {}, verify_now + 86'400, "Bootstrap validity window"},
        {"vidudovu", "vidudovu", {}, {}, verify_now - 401, "Bootstrap validity window"},
        {"vidudovu", "vidudovu", {}, {}, k2p53, "Bootstrap validity window"},
    };
    for (const auto& c : failures) {
        auto r = verified->resolve(c.selector, c.kind, c.realm, c.runtime, c.now);
        // Ends the whole test at the first row that resolves by mistake, since `error()` must not
        // be read from a success. The message names the row because the table entries have no
        // names of their own.
        ASSERT_FALSE(r) << c.selector << " " << c.kind;
        EXPECT_EQ(r.error(), c.expected) << c.selector << " " << c.kind << " " << c.now;
    }
}

} // namespace
} // namespace corvanthel::network_bootstrap
