/*
 * Sends one request to the account service over a local socket, after establishing which program
 * is at the other end. The checks run from the socket file to the connected peer, its running
 * executable, and that executable's signature and digest. The request is written only when they
 * have all passed, so a refused peer receives no request data. Answers are size-checked, parsed
 * strictly and turned into either a value or an error text.
 */
#include "corvanthel/account_service_client/account_service_transport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "corvanthel/platform/local_socket.hpp"
#include "corvanthel/platform/peer_credentials.hpp"

namespace corvanthel {

namespace {

using Failure = std::unexpected<std::string>;

Failure transport_fail(std::string_view text) {
    return Failure(std::string(text));
}

// Lets hex digests match in either letter case: "AB" equals "ab". Only A to Z are folded,
// independent of locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

std::expected<json::Value, std::string> UnixAccountServiceTransport::exchange(json::Value request) {
    struct stat status{};
    if (::lstat(socket_path_.c_str(), &status) != 0) {
        return transport_fail("account-service socket is unavailable");
    }
    // The mask 077 covers all group and other bits: mode 0600 passes, while 0660 leaves 060 and is
    // refused. The owner must be this process's effective user. lstat means a link to a socket
    // fails S_ISSOCK.
    if (!S_ISSOCK(status.st_mode) || (status.st_mode & 077) != 0 || status.st_uid != ::geteuid()) {
        return transport_fail("account-service socket ownership or permissions are invalid");
    }
    auto socket = platform::connect_local_socket(socket_path_);
    if (!socket) {
        return transport_fail("account-service socket is unavailable");
    }

    // Asked of the connected socket, because the file checks above say nothing about which process
    // answers.
    auto peer = platform::peer_credentials(socket->get());
    if (!peer) {
        return transport_fail("account-service peer identity is unavailable");
    }
    // The executable is opened once, so the file checked below is the one running.
    auto executable = platform::open_process_executable(peer->pid);
    if (!executable) {
        return transport_fail("account-service executable identity is unavailable");
    }

    // One read of the running file serves the signature and the pinned digest.
    auto signature = signatures_->verify_running(executable->path, executable->file.get());
    if (!signature) {
        return transport_fail("account-service signature is invalid");
    }
    if (signature->identifier != account_service_code_identifier || installation_id_.empty()) {
        return transport_fail("account-service installation or product identity is invalid");
    }
    if (!equal_ignoring_ascii_case(signature->sha256_hex, service_sha256_)) {
        return transport_fail("account-service executable digest is invalid");
    }

    auto text = json::write_compact(request);
    if (!text) {
        return Failure(text.error().message);
    }
    // The limit is inclusive and is the same one applied to answers.
    if (text->empty() || text->size() > account_service_message_limit) {
        return transport_fail("account-service request size is invalid");
    }
    if (!platform::send_whole_message(socket->get(), *text)) {
        return transport_fail("account-service request failed");
    }

    auto answer = platform::receive_whole_message(socket->get(), account_service_message_limit);
    if (!answer) {
        return transport_fail("account-service response failed");
    }
    return read_account_service_answer(*answer);
}

std::expected<json::Value, std::string> read_account_service_answer(std::string_view answer) {
    if (answer.empty() || answer.size() > account_service_message_limit) {
        return transport_fail("account-service response size is invalid");
    }
    // Repeated keys are refused, since which of two values counts would otherwise depend on the
    // parser.
    auto value = json::parse(answer, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return transport_fail("account-service response is invalid");
    }
    // Only a string under "error" becomes a failure; an "error" of another type is returned as
    // part of an ordinary value.
    if (const json::Value* error = json::member(*value, "error"); error && error->is_string()) {
        return Failure(account_service_rejection_message(error->get<std::string>()));
    }
    return std::move(*value);
}

} // namespace corvanthel
