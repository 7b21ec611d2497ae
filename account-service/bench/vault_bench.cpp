// Opening and saving the encrypted vault: an empty vault, and one at the
// snapshot's bounds (32 accounts with 64 app instances and 64 enrollment hosts
// each, 512 audit events, full bootstrap and completion maps). A save includes
// the check that the current file opens, the backup copy, the sealed write and
// its syncs; an open includes the bounded read, decryption, parsing and
// validation.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvanthel/account_service/vault_key_store.hpp"
#include "corvanthel/account_service/vault_store.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "vault_fixtures.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::account_service;
namespace fs = std::filesystem;

constexpr const char* kDesktopApp = "com.tessiverde.desktop.corvanthel";
constexpr const char* kStamp = "2026-01-01T00:00:00Z";

// The test fixture's account with its app-instance and host lists filled to 64.
DeviceAccountRecord full_account(const std::string& id) {
    DeviceAccountRecord r = testing::account(id);
    r.display.detail = "detail of " + id;
    for (int i = static_cast<int>(r.app_instances.size()); i < 64; ++i) {
        const std::string instance = id + "-inst-" + std::to_string(i);
        r.app_instances.push_back({instance, kDesktopApp, "active", kStamp});
        r.enrollment_hosts.push_back({id + "-enr-" + std::to_string(i), instance, "active", kStamp});
    }
    return r;
}

VaultSnapshot snapshot_at_bounds() {
    VaultSnapshot s = empty_snapshot();
    for (int i = 0; i < 32; ++i) {
        const std::string id = "a" + std::to_string(i);
        s.accounts.emplace(id, full_account(id));
        s.account_sync_revisions.emplace(id, 7);
    }
    for (int i = 0; i < 256; ++i) {
        const std::string id = "r" + std::to_string(i);
        auto request = testing::request(id, "a" + std::to_string(i % 32));
        const std::string grant = "g" + std::to_string(i);
        s.deliveries.emplace(grant, testing::delivery(grant, request));
        s.bootstrap_requests.emplace(id, std::move(request));
        const std::string completion = "c" + std::to_string(i);
        s.lifecycle_completions.emplace(
            completion, LifecycleCompletion{completion, "device_account_removal", "x", "e",
                                            kDesktopApp, "i", kStamp});
    }
    s.revision = 512;
    for (std::uint64_t i = 1; i <= 512; ++i)
        s.audit.push_back({i, "account_selected", "ref-" + std::to_string(i), kDesktopApp, kStamp});
    return s;
}

struct BenchVault {
    BenchVault() {
        std::string pattern = (fs::temp_directory_path() / "vault-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "state");
        fs::permissions(root / "state", fs::perms::owner_all);
        file.emplace(root / "state" / "device-account-vault-v3.enc");
    }
    ~BenchVault() { fs::remove_all(root); }

    fs::path root;
    std::shared_ptr<platform::Keychain> keychain = platform::make_memory_keychain();
    OsVaultCredentialStore store = *credential_store(keychain);
    std::optional<EncryptedVaultFile> file;
};

void run_save(benchmark::State& state, const VaultSnapshot& snapshot) {
    BenchVault vault;
    // The first save has no current file to check and copy; measure the steady state.
    if (!save(*vault.file, snapshot, vault.store)) {
        state.SkipWithError("first save failed");
        return;
    }
    for (auto _ : state) {
        if (!save(*vault.file, snapshot, vault.store)) {
            state.SkipWithError("save failed");
            return;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(vault.file->vault_path()));
}

void run_open(benchmark::State& state, const VaultSnapshot& snapshot) {
    BenchVault vault;
    if (!save(*vault.file, snapshot, vault.store)) {
        state.SkipWithError("save failed");
        return;
    }
    for (auto _ : state) {
        auto loaded = load(*vault.file, vault.store);
        if (!loaded) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(loaded->revision);
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(vault.file->vault_path()));
}

void BM_SaveEmptyVault(benchmark::State& state) { run_save(state, empty_snapshot()); }
void BM_OpenEmptyVault(benchmark::State& state) { run_open(state, empty_snapshot()); }
void BM_SaveVaultAtBounds(benchmark::State& state) {
    static const VaultSnapshot snapshot = snapshot_at_bounds();
    run_save(state, snapshot);
}
void BM_OpenVaultAtBounds(benchmark::State& state) {
    static const VaultSnapshot snapshot = snapshot_at_bounds();
    run_open(state, snapshot);
}

BENCHMARK(BM_SaveEmptyVault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEmptyVault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveVaultAtBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVaultAtBounds)->Unit(benchmark::kMillisecond);

} // namespace
