// Arbitrary bytes through the request decoder and, when they decode, through
// the dispatcher on one service over a temporary vault (fixed clock, one
// listed caller) and the answer writer. Every so often the vault on disk must
// still open and validate.
#include "corvanthel/account_service/requests/ipc_dispatch.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/platform/keychain.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace corvanthel;
using namespace corvanthel::account_service;

// Stays fixed so that no result depends on when an input runs. The harness dereferences the parsed
// value without a check, so this text must remain valid RFC 3339.
constexpr std::string_view clock_text = "2026-01-01T10:01:00Z";
// Every decoded request is dispatched as this one caller. Its last field matches the identity
// given to the trust policy in the harness, so change the two together.
const VerifiedCaller caller{"macos", "com.tessiverde.desktop.corvanthel", "inst-src",
                            "TEAM.signer"};

// Answers every presence operation with a refusal; the dispatcher's own
// handling around it is what is exercised.
class RefusingAuthority final : public FirstNativeLantroveHostPresenceAuthority {
  public:
    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    initialize(const VerifiedCaller&) override {
        return refuse();
    }
    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    descriptor(const VerifiedCaller&) override {
        return refuse();
    }
    std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
    prepare_enrollment_for_logical_credential(LantroveHostPresenceEnrollmentPreparationRequest,
                                              const VerifiedCaller&,
                                              const VerifiedCaller&) override {
        return refuse();
    }
    std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    assertion_for_logical_credential(
        FirstNativeLantroveHostPresenceRequest, const VerifiedCaller&, const VerifiedCaller&,
        std::optional<LantroveHostPresenceEnrollmentBinding>) override {
        return refuse();
    }

  private:
    // The refusal is an ordinary error value, so the dispatcher has to carry it through its own
    // error path.
    static std::unexpected<VaultError> refuse() {
        return std::unexpected(VaultError(VaultError::Kind::Unauthorized));
    }
};

struct Harness {
    std::filesystem::path vault_path;
    std::shared_ptr<platform::Keychain> keychain = platform::make_memory_keychain();
    std::optional<DeviceAccountService> service;
    std::optional<OsVaultCredentialStore> reader;

    Harness() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char folder[] = "/tmp/handle-ipc-fuzz-XXXXXX";
        if (!::mkdtemp(folder)) {
            std::abort();
        }
        // The vault sits two levels below /tmp: for /tmp/handle-ipc-fuzz-ab12CD the file's folder
        // is /tmp/handle-ipc-fuzz-ab12CD/vault. The destructor climbs two parents to remove the
        // whole tree, so keep this depth and that climb in step.
        vault_path = std::filesystem::path(folder) / "vault" / "device-account-vault-v3.enc";
        auto store = credential_store(keychain);
        if (!store) {
            std::abort();
        }
        // A second store over the same keychain as the service's own, which lets check_vault open
        // the file with the key the service saved it under.
        reader.emplace(*store);
        auto opened = DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
            EncryptedVaultFile(vault_path), std::make_unique<OsVaultCredentialStore>(*store),
            TrustedApplicationPolicy::corvanthel_desktop("macos", "TEAM.signer"), ActorTrustKeys{},
            std::make_unique<RefusingAuthority>(), ActorTrustKeys{});
        if (!opened) {
            std::abort();
        }
        service.emplace(std::move(*opened));
        service->set_clock([] { return rfc3339::parse(clock_text)->instant; });
    }

    ~Harness() {
        // The service goes first, so that it no longer exists when its folder is deleted.
        service.reset();
        std::error_code ignored;
        std::filesystem::remove_all(vault_path.parent_path().parent_path(), ignored);
    }

    // The committed vault must read back and pass validation whenever one was written.
    void check_vault() {
        std::error_code ignored;
        // Until a request has caused a write there may be no file, and that is not a failure.
        if (!std::filesystem::exists(vault_path, ignored)) {
            return;
        }
        // Reads from disk, not through the service, so what is compared below is what was really
        // written.
        auto value = EncryptedVaultFile::load_current_value(vault_path, *reader);
        if (!value) {
            __builtin_trap();
        }
        auto snapshot = read_snapshot(*value);
        if (!snapshot || !validate_snapshot(*snapshot) ||
            *snapshot != service->committed_snapshot()) {
            __builtin_trap();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One service lives across all inputs of the process, so its state builds up and a failure may
    // depend on earlier inputs as well as the last one.
    static Harness harness;
    static std::size_t runs = 0;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto decoded = decode_ipc_request(message);
    if (decoded) {
        auto answer = handle_ipc(*harness.service, std::move(*decoded), caller);
        // A refused request has nothing to write, but still reaches the comparison of working and
        // committed state below.
        if (answer) {
            auto written = write_ipc_response(*answer);
            // Serialization is the one error the writer may return for an answer the dispatcher
            // produced.
            if (!written && written.error().kind() != VaultError::Kind::Serialization) {
                __builtin_trap();
            }
        }
        // A request never leaves uncommitted changes behind.
        if (harness.service->working_snapshot() != harness.service->committed_snapshot()) {
            __builtin_trap();
        }
    }
    // Counts undecodable inputs too, and checks on runs 256, 512 and so on, so a damaged vault can
    // surface up to 255 inputs after the one that caused it.
    if (++runs % 256 == 0) {
        harness.check_vault();
    }
    return 0;
}
