// The stored session credential and the account API answers are outside input:
// every reader must refuse or give a record that writes back to an equal one.
#include "corvanthel/linked_session/personas.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/linked_session/sign_in_methods.hpp"

#include <cstdlib>
#include <string_view>

namespace {

using namespace corvanthel;

// Aborts in release builds too, where assert would vanish under NDEBUG, so the fuzzer records a
// broken round trip as a crash.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// A refusal by the first decode is a valid outcome; once a text is accepted, failing to write it
// or read it back aborts.
void credential_round_trip(std::string_view text) {
    auto first = DesktopInstalledSessionCredential::decode(text);
    if (!first) {
        return;
    }
    auto written = first->serialize();
    require(written.has_value());
    auto second = DesktopInstalledSessionCredential::decode(written->view());
    require(second.has_value());
    // Compared member by member because the credential class declares no equality operator.
    require(second->access_token() == first->access_token());
    require(second->routing_attestation() == first->routing_attestation());
    require(second->session() == first->session());
}

template <class T, class Parse> void answer_round_trip(const json::Value& value, Parse parse) {
    auto first = parse(value);
    if (!first) {
        return;
    }
    auto body = first->body();
    require(body.has_value());
    auto reparsed = json::parse(*body);
    require(reparsed.has_value());
    auto second = parse(*reparsed);
    // has_value() must come first: dereferencing an empty result is undefined.
    require(second.has_value() && *second == *first);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Runs on the raw bytes before the JSON parse below, so input that is not JSON still reaches
    // decode.
    credential_round_trip(text);
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return 0;
    }
    answer_round_trip<DesktopPersonaPresentation>(*value, parse_desktop_persona_presentation);
    answer_round_trip<DesktopSignInMethods>(*value, parse_desktop_sign_in_methods);
    // The lambda fixes the expected contract, giving the two-argument reader the one-argument form
    // that both parse calls need.
    answer_round_trip<DesktopPersonaResult>(*value, [](const json::Value& v) {
        return parse_desktop_persona_result(v, persona_activation_contract);
    });
    return 0;
}
