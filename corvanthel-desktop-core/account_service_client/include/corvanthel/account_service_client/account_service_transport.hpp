// Carrying one JSON request to the per-user account service and one JSON answer
// back. The unix-socket transport opens a fresh connection per request and,
// before it writes a byte, proves that the socket belongs to this user and that
// the process behind it runs the signed account service with the expected digest.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvanthel/account_service_client/account_service_connection.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/platform/code_signature.hpp"

namespace corvanthel {

inline constexpr std::size_t account_service_message_limit = 1048576;
inline constexpr std::string_view account_service_code_identifier =
    "com.tessiverde.desktop.accountservice";

class AccountServiceTransport {
  public:
    virtual ~AccountServiceTransport() = default;
    // The answer, or a failure text; a {"error": code} answer is a failure.
    [[nodiscard]] virtual std::expected<json::Value, std::string> exchange(json::Value request) = 0;
};

class UnixAccountServiceTransport final : public AccountServiceTransport {
  public:
    // The server's signature is checked in this process through `signatures`.
    explicit UnixAccountServiceTransport(const AccountServiceConnection& connection,
                                         std::shared_ptr<const platform::CodeSignatures>
                                             signatures = platform::installed_code_signatures())
        : socket_path_(connection.socket_path), installation_id_(connection.installation_id),
          service_sha256_(connection.service_sha256), signatures_(std::move(signatures)) {}

    [[nodiscard]] std::expected<json::Value, std::string> exchange(json::Value request) override;

  private:
    std::string socket_path_;
    std::string installation_id_;
    std::string service_sha256_;
    std::shared_ptr<const platform::CodeSignatures> signatures_;
};

// The answer's bytes as the transport takes them: size-bounded, parsed with a
// repeated member refused, and a {"error": code} answer turned into its failure.
[[nodiscard]] std::expected<json::Value, std::string>
read_account_service_answer(std::string_view answer);

} // namespace corvanthel
