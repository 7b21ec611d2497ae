/*
 * Reads enrollment bindings from JSON objects and arrays and writes them back, checking that the
 * optional recipient key survives the trip and counts in equality. The cases start from one source
 * binding without that key and alter a single aspect, with the first successful read serving as
 * the reference for later comparisons.
 */
#include "corvanthel/replica_enrollment/replica_binding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvanthel {
namespace {

using json::Value;

// Twelve members, leaving out replicaRecipientKeySpki, the optional thirteenth.
Value source_binding() {
    return {{"actorRef", "actor-1"},
            {"origin", "https://hub.example"},
            {"principalId", "principal-1"},
            {"controllerKey", "p256:c"},
            {"actorKeyId", "actor-key-1"},
            {"actorPublicKey", "ed25519:a"},
            {"actorRegistrationRef", "reg-1"},
            {"appInstanceId", "instance-1"},
            {"keyRef", "key-1"},
            {"runtimeFamilyId", "home"},
            {"runtimeNetworkLaneId", "lane-1"},
            {"replicaSigningKey", "ed25519:r"}};
}

TEST(ReplicaEnrollmentBinding, RecipientKeyIsOptionalAndPartOfEquality) {
    auto source = read_replica_enrollment_binding(source_binding());
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->replica_recipient_key_spki);
    // An absent key and an explicit null read as equal bindings, but writing yields the null, so
    // the output matches with_null and not the input.
    Value with_null = source_binding();
    with_null["replicaRecipientKeySpki"] = nullptr;
    EXPECT_EQ(read_replica_enrollment_binding(with_null), source);
    EXPECT_EQ(json::to_value(encode_json(*source)), with_null);

    Value target = source_binding();
    target["replicaRecipientKeySpki"] = "MIIB";
    auto with_key = read_replica_enrollment_binding(target);
    ASSERT_TRUE(with_key);
    EXPECT_NE(*with_key, *source);

    // An array is read by position, so this list must keep the member order; the null at the end
    // fills the recipient key's place.
    Value positional = Value::array();
    for (const char* name : {"actorRef", "origin", "principalId", "controllerKey", "actorKeyId",
                             "actorPublicKey", "actorRegistrationRef", "appInstanceId", "keyRef",
                             "runtimeFamilyId", "runtimeNetworkLaneId", "replicaSigningKey"}) {
        positional.push_back(source_binding()[name]);
    }
    positional.push_back(nullptr);
    EXPECT_EQ(read_replica_enrollment_binding(positional), source);

    // Reading is strict both ways: an unknown member and a missing required one are refused.
    Value unknown = source_binding();
    unknown["contract"] = "x";
    EXPECT_FALSE(read_replica_enrollment_binding(unknown));
    Value missing = source_binding();
    missing.erase("keyRef");
    EXPECT_FALSE(read_replica_enrollment_binding(missing));
    auto wrong = read_replica_enrollment_binding(Value("binding"));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("struct ReplicaEnrollmentBinding"), std::string::npos);
}

} // namespace
} // namespace corvanthel
