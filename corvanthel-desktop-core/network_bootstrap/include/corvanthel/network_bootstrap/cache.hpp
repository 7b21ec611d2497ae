// The rollback cache of the network bootstrap: one private folder holding, per network
// and scope, the last accepted document with its checkpoint and a lock file. `startup`
// picks the installed or the cached document and verifies it; `accept` verifies a
// document against the cached checkpoint and records it. Every failure is a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/network_bootstrap/verify.hpp"

namespace corvanthel::network_bootstrap {

namespace cache {

// Largest record file, in bytes.
inline constexpr std::size_t max_record_bytes = 540'672;

// The content of a record file; written compactly with the members in this order.
struct Record {
    std::string network;
    std::string scope;
    json::Value genesis;
    Checkpoint checkpoint;
    std::string wire;
};

// Reads a record text: every member required, unknown or repeated members refused,
// the array form accepted.
[[nodiscard]] std::expected<Record, json::JsonError> read_record(std::string_view text);
[[nodiscard]] std::expected<std::string, json::JsonError> write_record(const Record& record);

} // namespace cache

class BootstrapCache {
  public:
    // Tests the folder (which must already exist) and derives the file names from the
    // policy's `networkId` and `scope`; the policy is otherwise checked at verification.
    [[nodiscard]] static std::expected<BootstrapCache, std::string>
    open(const std::filesystem::path& directory, std::string_view policy_text);

    // Holds the exclusive cache lock; dropping it unlocks and closes the lock file.
    class Lock {
      public:
        Lock(Lock&&) noexcept = default;
        Lock& operator=(Lock&&) noexcept = default;

      private:
        friend class BootstrapCache;
        explicit Lock(ScopedFileLock lock) : lock_(std::move(lock)) {}
        ScopedFileLock lock_;
    };

    // Never waits: a lock held elsewhere gives "Bootstrap cache is busy; retry".
    [[nodiscard]] std::expected<Lock, std::string> lock() const;

    // The stored record, or nothing before the first accepted document. Callers hold
    // the lock.
    [[nodiscard]] std::expected<std::optional<cache::Record>, std::string> record() const;

    [[nodiscard]] std::expected<VerifiedBootstrap, std::string> accept(std::string_view document,
                                                                       std::uint64_t now) const;
    [[nodiscard]] std::expected<VerifiedBootstrap, std::string> startup(std::string_view document,
                                                                        std::uint64_t now) const;

    [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
    [[nodiscard]] const std::filesystem::path& record_path() const { return record_path_; }
    [[nodiscard]] std::filesystem::path lock_path() const;

  private:
    BootstrapCache() = default;

    std::filesystem::path directory_;
    std::filesystem::path record_path_;
    std::string policy_text_;
    std::string network_id_;
    std::string scope_;
    json::Value chain_genesis_;
};

} // namespace corvanthel::network_bootstrap
