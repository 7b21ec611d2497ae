// Opening and saving the encrypted vault: an empty vault, and one at the
// snapshot's bounds (32 accounts with 64 app instances and 64 enrollment hosts
// each, 512 audit events, full bootstrap and completion maps). A save includes
// the check that the current file opens, the backup, the sealed write and its
// syncs; an open includes the bounded read, decryption, parsing and validation.
// Each figure comes with its baseline measured in the same run on the same
// bytes: a durable write (write, data sync, rename, folder sync) for a save, a
// plain read for an open, and a plain read plus the decryption of what it read
// for the open of a file the process has not seen; "x_baseline" is the ratio. An open of the file
// this process last wrote only confirms it is unchanged and hands out the shared snapshot; the
// "unknown" open does the full work. Both are the service's own roads (load_shared, and save of a
// shared snapshot as a session commits it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvanthel/account_service/vault/vault_file.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "vault_fixtures.hpp"

namespace {

using namespace corvanthel;
using namespace corvanthel::account_service;
namespace fs = std::filesystem;

constexpr const char* desktop_app = "com.tessiverde.desktop.corvanthel";
constexpr const char* stamp = "2026-01-01T00:00:00Z";

// The test fixture's account with its app-instance and host lists filled to 64.
DeviceAccountRecord full_account(const std::string& id) {
    DeviceAccountRecord r = testing::account(id);
    r.display.detail = "detail of " + id;
    for (int i = static_cast<int>(r.app_instances.size()); i < 64; ++i) {
        const std::string instance = id + "-inst-" + std::to_string(i);
        r.app_instances.push_back({instance, desktop_app, "active", stamp});
        r.enrollment_hosts.push_back({id + "-enr-" + std::to_string(i), instance, "active", stamp});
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
        s.lifecycle_completions.emplace(completion,
                                        LifecycleCompletion{completion, "device_account_removal",
                                                            "x", "e", desktop_app, "i", stamp});
    }
    s.revision = 512;
    for (std::uint64_t i = 1; i <= 512; ++i) {
        s.audit.push_back({i, "account_selected", "ref-" + std::to_string(i), desktop_app, stamp});
    }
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

using Clock = std::chrono::steady_clock;

std::vector<char> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_fully(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

// The least any durable replacement of these bytes costs.
void durable_write(const fs::path& folder, const std::vector<char>& bytes) {
    const fs::path temporary = folder / "baseline.tmp";
    const fs::path target = folder / "baseline";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::abort();
    }
    write_fully(fd, bytes);
    if (::fdatasync(fd) != 0 || ::close(fd) != 0 ||
        ::rename(temporary.c_str(), target.c_str()) != 0) {
        std::abort();
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) {
        std::abort();
    }
}

// The least any open of these bytes costs.
std::size_t plain_read(const fs::path& path, std::vector<char>& into) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::abort();
    }
    std::size_t total = 0;
    for (;;) {
        if (total == into.size()) {
            into.resize(into.size() * 2 + 4096);
        }
        ssize_t n = ::read(fd, into.data() + total, into.size() - total);
        if (n < 0) {
            std::abort();
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

// Times the baseline beside each measured iteration, outside the measured time,
// so both see the same machine state.
class Baseline {
  public:
    template <class Operation, class Reference>
    void iterate(benchmark::State& state, Operation operation, Reference reference) {
        const auto start = Clock::now();
        if (!operation()) {
            return;
        }
        const auto middle = Clock::now();
        state.PauseTiming();
        const auto reference_start = Clock::now();
        reference();
        const auto end = Clock::now();
        state.ResumeTiming();
        measured_ += middle - start;
        baseline_ += end - reference_start;
        ++count_;
    }

    void report(benchmark::State& state) const {
        if (count_ == 0) {
            return;
        }
        const double measured = std::chrono::duration<double, std::milli>(measured_).count();
        const double baseline = std::chrono::duration<double, std::milli>(baseline_).count();
        state.counters["baseline_ms"] = baseline / static_cast<double>(count_);
        state.counters["x_baseline"] = measured / baseline;
    }

  private:
    Clock::duration measured_{};
    Clock::duration baseline_{};
    std::size_t count_ = 0;
};

void run_save(benchmark::State& state, const VaultSnapshot& plain) {
    const SharedVaultSnapshot snapshot = std::make_shared<const VaultSnapshot>(plain);
    BenchVault vault;
    // The first save has no current file to check and copy; measure the steady state.
    if (!save(*vault.file, snapshot, vault.store)) {
        state.SkipWithError("first save failed");
        return;
    }
    const std::vector<char> bytes = file_bytes(vault.file->vault_path());
    const fs::path folder = vault.file->vault_path().parent_path();
    Baseline baseline;
    for (auto _ : state) {
        baseline.iterate(
            state,
            [&] {
                if (save(*vault.file, snapshot, vault.store)) {
                    return true;
                }
                state.SkipWithError("save failed");
                return false;
            },
            [&] { durable_write(folder, bytes); });
    }
    baseline.report(state);
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(vault.file->vault_path()));
}

// One timed open of the vault beside one plain read of its bytes.
void open_once(benchmark::State& state, BenchVault& vault, std::vector<char>& buffer,
               Baseline& baseline) {
    baseline.iterate(
        state,
        [&] {
            auto loaded = load_shared(*vault.file, vault.store);
            if (!loaded) {
                state.SkipWithError("open failed");
                return false;
            }
            benchmark::DoNotOptimize((*loaded)->revision);
            return true;
        },
        [&] { benchmark::DoNotOptimize(plain_read(vault.file->vault_path(), buffer)); });
}

void run_open(benchmark::State& state, const VaultSnapshot& snapshot) {
    BenchVault vault;
    if (!save(*vault.file, snapshot, vault.store)) {
        state.SkipWithError("save failed");
        return;
    }
    std::vector<char> buffer;
    Baseline baseline;
    for (auto _ : state) {
        open_once(state, vault, buffer, baseline);
    }
    baseline.report(state);
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(vault.file->vault_path()));
}

// Opens two vaults in turn, so each open meets a file this process did not
// write or open last and goes through decryption, parsing and validation. Its
// floor reads the same file and decrypts it, which no open can skip.
void run_open_unknown(benchmark::State& state, const VaultSnapshot& snapshot) {
    BenchVault vaults[2];
    std::vector<crypto::SecureBuffer> keys;
    for (BenchVault& vault : vaults) {
        if (!save(*vault.file, snapshot, vault.store)) {
            state.SkipWithError("save failed");
            return;
        }
        auto key = vault.store.load_current_key();
        if (!key || !*key) {
            state.SkipWithError("no vault key");
            return;
        }
        keys.push_back(std::move(**key));
    }
    std::vector<char> buffer;
    Baseline baseline;
    std::size_t turn = 0;
    for (auto _ : state) {
        const std::size_t which = turn++ % 2;
        BenchVault& vault = vaults[which];
        baseline.iterate(
            state,
            [&] {
                auto loaded = load_shared(*vault.file, vault.store);
                if (!loaded) {
                    state.SkipWithError("open failed");
                    return false;
                }
                benchmark::DoNotOptimize((*loaded)->revision);
                return true;
            },
            [&] {
                const std::size_t size = plain_read(vault.file->vault_path(), buffer);
                auto plain = decrypt_encrypted_bytes(
                    crypto::Bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), size),
                    keys[which], vault_magic_v3, vault_associated_data_v3);
                benchmark::DoNotOptimize(plain.has_value());
            });
    }
    baseline.report(state);
}

void BM_SaveEmptyVault(benchmark::State& state) {
    run_save(state, empty_snapshot());
}
void BM_OpenEmptyVault(benchmark::State& state) {
    run_open(state, empty_snapshot());
}
void BM_SaveVaultAtBounds(benchmark::State& state) {
    static const VaultSnapshot snapshot = snapshot_at_bounds();
    run_save(state, snapshot);
}
void BM_OpenVaultAtBounds(benchmark::State& state) {
    static const VaultSnapshot snapshot = snapshot_at_bounds();
    run_open(state, snapshot);
}

void BM_OpenUnknownVaultAtBounds(benchmark::State& state) {
    static const VaultSnapshot snapshot = snapshot_at_bounds();
    run_open_unknown(state, snapshot);
}

BENCHMARK(BM_SaveEmptyVault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenEmptyVault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveVaultAtBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVaultAtBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenUnknownVaultAtBounds)->Unit(benchmark::kMillisecond);

// What a save and an open at the bounds are made of, each part timed on its own
// in the same run: checking the snapshot (in full, and as an open checks what
// it pulled), writing its text, both as a save does them (each account's text
// measured as it is written), sealing it, opening the sealed bytes, reading the
// text back into records and releasing them. The cipher's two parts are the
// floor no change to the vault code moves; the durable write and the plain read
// are the baselines of the figures above. Copying the snapshot makes every
// allocation and copy any reader into these records must make, so it, the
// pulled checks and the release bound an open from below, whatever the reader.
// Saving text already written (sealing, the current file's confirmation, its
// backup and the durable write) leaves out only the checks and the text.
void BM_VaultPartsAtBounds(benchmark::State& state) {
    static const VaultSnapshot snapshot = snapshot_at_bounds();
    BenchVault vault;
    if (!save(*vault.file, snapshot, vault.store)) {
        state.SkipWithError("save failed");
        return;
    }
    const std::vector<char> bytes = file_bytes(vault.file->vault_path());
    const fs::path folder = vault.file->vault_path().parent_path();
    const std::vector<std::uint8_t> key(vault_key_size, 7);
    std::vector<char> buffer;
    enum Part {
        Validate,
        Text,
        Checked,
        Seal,
        Decrypt,
        Pull,
        PulledChecks,
        Release,
        Copy,
        SaveText,
        Durable,
        Read,
        Parts
    };
    std::array<Clock::duration, Parts> spent{};
    std::size_t count = 0;
    for (auto _ : state) {
        auto mark = Clock::now();
        const auto lap = [&](Part part) {
            const auto now = Clock::now();
            spent[part] += now - mark;
            mark = now;
        };
        benchmark::DoNotOptimize(validate_snapshot(snapshot));
        lap(Validate);
        auto text = write_snapshot(snapshot);
        lap(Text);
        benchmark::DoNotOptimize(checked_snapshot_text(snapshot));
        lap(Checked);
        auto sealed = encrypt_bytes(text->span(), key);
        lap(Seal);
        auto opened =
            decrypt_encrypted_bytes(*sealed, key, vault_magic_v3, vault_associated_data_v3);
        lap(Decrypt);
        auto pulled = pull_snapshot(opened->view());
        lap(Pull);
        if (!pulled) {
            state.SkipWithError("the pull reader gave up on the vault text");
            return;
        }
        benchmark::DoNotOptimize(validate_pulled_snapshot(*pulled));
        lap(PulledChecks);
        pulled.reset();
        lap(Release);
        auto copied = std::make_optional<VaultSnapshot>(snapshot);
        lap(Copy);
        copied.reset();
        mark = Clock::now(); // the copy's release is measured as the pulled one's
        if (!vault.file->save_text(text->view(), vault.store)) {
            state.SkipWithError("save of the text failed");
            return;
        }
        lap(SaveText);
        durable_write(folder, bytes);
        lap(Durable);
        benchmark::DoNotOptimize(plain_read(vault.file->vault_path(), buffer));
        lap(Read);
        ++count;
    }
    const std::array<const char*, Parts> names = {
        "validate_ms", "text_ms",      "checked_text_ms",  "seal_ms",
        "decrypt_ms",  "pull_ms",      "pulled_checks_ms", "release_ms",
        "copy_ms",     "save_text_ms", "durable_write_ms", "plain_read_ms"};
    for (int part = 0; part < Parts; ++part) {
        state.counters[names[part]] =
            std::chrono::duration<double, std::milli>(spent[part]).count() /
            static_cast<double>(count);
    }
}
BENCHMARK(BM_VaultPartsAtBounds)->Unit(benchmark::kMillisecond);

} // namespace
