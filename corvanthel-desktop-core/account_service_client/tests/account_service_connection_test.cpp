/*
 * Checks how the connection to the account service is taken from five environment variables or,
 * when none is set, from a resolver supplied by the caller. The fixture clears the variables
 * around each test and passes a resolver that fails with a known text, so a test can recognise
 * that it ran. The last test covers how rejection codes become messages.
 */
#include "corvanthel/account_service_client/account_service_connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace corvanthel {
namespace {

// 64 hex digits, the length of a SHA-256 digest written as text.
const std::string sample_digest(64, 'a');

class Overrides : public ::testing::Test {
  protected:
    // Environment variables belong to the whole process, so values from the shell or from another
    // test would otherwise leak in.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // unsetenv needs a terminated string, which a string_view does not promise, hence the
        // copy.
        for (auto name : names()) {
            ::unsetenv(std::string(name).c_str());
        }
    }
    // A variable missing from this list would survive clear and reach the next test.
    static std::array<std::string_view, 5> names() {
        return {account_service_socket_variable, account_service_installation_id_variable,
                account_service_executable_variable, account_service_sha256_variable,
                account_service_server_nonce_variable};
    }
    static void set(std::string_view name, const std::string& value) {
        ::setenv(std::string(name).c_str(), value.c_str(), 1);
    }
    // A complete set that is accepted; tests then replace one value.
    static void set_all() {
        set(account_service_socket_variable, "/run/service.sock");
        set(account_service_installation_id_variable, "corvanthel-local-installation-v1");
        set(account_service_executable_variable, "/opt/corvanthel-desktop-account-service");
        set(account_service_sha256_variable, sample_digest);
        set(account_service_server_nonce_variable, "nonce");
    }
    static std::expected<AccountServiceConnection, DesktopCoreError> resolve() {
        return resolve_account_service_connection(
            []() -> std::expected<AccountServiceConnection, DesktopCoreError> {
                return std::unexpected(
                    DesktopCoreError::account_service_failed("from the installer"));
            });
    }
};

TEST_F(Overrides, NoneSetHandsOverToTheInstaller) {
    auto result = resolve();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail(), "from the installer");
}

// One variable is enough to leave the installer path, and from then on the others are required.
// Four are missing here, and the socket is the one named.
TEST_F(Overrides, FirstMissingVariableIsNamed) {
    set(account_service_sha256_variable, sample_digest);
    auto result = resolve();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        result.error().to_string(),
        "desktop account service request failed: CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SOCKET is "
        "required when Account Service overrides are used");

    // These bytes are not UTF-8, and such a socket value is reported just like a missing one.
    set_all();
    set(account_service_socket_variable, "\xff\xfe");
    result = resolve();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().detail(), "CORVANTHEL_DESKTOP_ACCOUNT_SERVICE_SOCKET is required when "
                                       "Account Service overrides are used");

    // The executable is a path of any bytes.
    set_all();
    set(account_service_executable_variable, "/opt/\xff");
    EXPECT_TRUE(resolve().has_value());
}

TEST_F(Overrides, ValuesAreValidated) {
    struct Case {
        std::string_view name;
        std::string value;
        bool accepted;
    };
    // The digest needs exactly 64 hex digits in either case: 63, 65 or a final g are refused, 64
    // times F passes. The executable path must be absolute, whereas a relative socket path is
    // accepted.
    const Case cases[] = {
        {account_service_executable_variable, "relative/service", false},
        {account_service_sha256_variable, std::string(63, 'a'), false},
        {account_service_sha256_variable, std::string(65, 'a'), false},
        {account_service_sha256_variable, std::string(63, 'a') + "g", false},
        {account_service_sha256_variable, std::string(64, 'F'), true},
        {account_service_server_nonce_variable, "", false},
        {account_service_installation_id_variable, "", false},
        {account_service_socket_variable, "", false},
        {account_service_socket_variable, "relative.sock", true},
    };
    for (const Case& c : cases) {
        // Restores the full set, because the row before left its own value in place.
        set_all();
        set(c.name, c.value);
        auto result = resolve();
        EXPECT_EQ(result.has_value(), c.accepted) << c.name << "=" << c.value;
        if (!result) {
            EXPECT_EQ(result.error().to_string(), "desktop account service request failed: Account "
                                                  "Service installation policy is invalid");
        }
    }
    set_all();
    auto result = resolve();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->socket_path, "/run/service.sock");
    EXPECT_EQ(result->server_nonce, "nonce");
}

// One code has a full sentence of its own; the other codes tried here are appended to a fixed
// prefix as they are.
TEST(RejectionMessage, FixedSentenceOrPrefixedCode) {
    EXPECT_EQ(account_service_rejection_message("installation_identity_recovery_required"),
              "This older Linux installation needs verified account recovery before it can "
              "connect. Your existing vault and keys have not been changed. Do not delete them or "
              "create a replacement account.");
    EXPECT_EQ(account_service_rejection_message("vault_busy"),
              "account-service rejected the request: vault_busy");
    EXPECT_EQ(account_service_rejection_message(""), "account-service rejected the request: ");
}

} // namespace
} // namespace corvanthel
