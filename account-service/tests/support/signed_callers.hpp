// Test callers of the account service: copies of the test client in a private
// temporary folder, signed with a test key that a test trust file lists (or
// with a key it does not list), and the identity list that names them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvanthel::account_service::testing {

inline constexpr const char* caller_application_id = "com.tessiverde.desktop.corvanthel";
inline constexpr const char* installation_identity = "corvanthel-local-installation-v1";

std::filesystem::path build_dir();
std::filesystem::path codesign_tool();
std::filesystem::path test_client_binary();
std::filesystem::path service_binary();

// Runs a program to its end; its exit status (or -1), with standard output kept.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

std::string file_sha256_hex(const std::filesystem::path& path);

// A test client that connects to `socket` and then sends nothing for `seconds`;
// killed when this goes out of scope.
class StalledCaller {
  public:
    StalledCaller(const std::filesystem::path& client, const std::filesystem::path& socket,
                  int seconds);
    ~StalledCaller();
    StalledCaller(const StalledCaller&) = delete;
    StalledCaller& operator=(const StalledCaller&) = delete;

    // True once the client said it is connected.
    [[nodiscard]] bool connected() const { return connected_; }

  private:
    int pid_ = -1;
    bool connected_ = false;
};

class SignedCallers {
  public:
    // Makes the folder, a trusted and an untrusted signer key, and a trust file
    // listing only the trusted one.
    explicit SignedCallers(const std::filesystem::path& root);

    // A copy of the test client named `name`; signed with the trusted or the
    // untrusted key unless unsigned; extra bytes appended before signing.
    std::filesystem::path make_client(const std::string& name, bool sign, bool trusted_key = true,
                                      const std::string& identifier = caller_application_id,
                                      const std::string& extra_bytes = {});

    // A JSON identity list of one element naming the client's digest.
    std::string identity_list_for(const std::filesystem::path& client) const;

    const std::filesystem::path& trust_file() const { return trust_file_; }

  private:
    std::filesystem::path root_;
    std::filesystem::path trusted_key_, untrusted_key_, trust_file_;
};

} // namespace corvanthel::account_service::testing
