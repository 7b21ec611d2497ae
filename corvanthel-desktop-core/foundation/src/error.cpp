/*
 * Builds the desktop core's error values and turns them into readable text. Each factory stores a
 * kind, an HTTP status and a detail string, and to_string later picks the sentence by kind, adding
 * the detail or status only where that kind uses them. For the two rejection kinds the status goes
 * through http_status_display, which looks up its phrase in a fixed table. Nothing here logs or
 * throws on its own account; the caller decides what to do with the value.
 */
#include "corvanthel/foundation/error.hpp"

#include <utility>

namespace corvanthel {

namespace {

// Returns a view of a string literal, so the result stays valid for the whole run. A code without
// a case, such as 306 or 599, gives an empty view, which the caller must handle.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        // Empty means unknown; http_status_display relies on this to choose its placeholder, so no
        // listed code may have an empty phrase.
        return {};
    }
}

} // namespace

// Gives the number, a space and the phrase: 404 becomes "404 Not Found" and 599 becomes "599
// <unknown status code>". The number is kept even when the phrase is unknown, so an unusual status
// can still be identified.
std::string http_status_display(std::uint16_t status) {
    std::string text = std::to_string(status);
    std::string_view phrase = reason_phrase(status);
    text += ' ';
    text += phrase.empty() ? std::string_view("<unknown status code>") : phrase;
    return text;
}

// The factories take their string by value and move it into the error, so a caller that passes a
// temporary pays for no extra copy. The 0 fills the status slot for kinds that have no HTTP
// response to report; to_string does not print it for them.
DesktopCoreError DesktopCoreError::actor_hub_request_failed(std::string error) {
    return {Kind::ActorHubRequestFailed, 0, std::move(error)};
}
DesktopCoreError DesktopCoreError::account_service_failed(std::string detail) {
    return {Kind::AccountServiceFailed, 0, std::move(detail)};
}
// For a reply whose content was unacceptable, as opposed to a request that failed or was rejected
// with a status. The string should say what was wrong, as it ends the sentence.
DesktopCoreError DesktopCoreError::invalid_actor_hub_contract(std::string error) {
    return {Kind::InvalidActorHubContract, 0, std::move(error)};
}
// Keeps the status beside the body so that to_string can show both. The status is stored
// unchecked, and one outside the table is still printed as a number.
DesktopCoreError DesktopCoreError::actor_hub_rejected(std::uint16_t status, std::string body) {
    return {Kind::ActorHubRejected, status, std::move(body)};
}
// Stores the same data as actor_hub_rejected; only the kind differs, and with it the service named
// in the message.
DesktopCoreError DesktopCoreError::runtime_rejected(std::uint16_t status, std::string body) {
    return {Kind::RuntimeRejected, status, std::move(body)};
}
// The detail completes a sentence that ends in a colon, so it should read as a reason on its own.
DesktopCoreError DesktopCoreError::host_presence_unavailable(std::string detail) {
    return {Kind::HostPresenceUnavailable, 0, std::move(detail)};
}

// Kinds fall into three groups: a fixed sentence, a sentence followed by detail_, and a sentence
// with both status and detail_. A kind with a fixed sentence drops any detail it holds, so a new
// kind that needs its detail shown must append it here. The switch has no default, which lets
// compilers that check enum switches warn about a kind left out.
std::string DesktopCoreError::to_string() const {
    switch (kind_) {
    case Kind::InvalidBrokerActivation:
        return "activation must contain one opaque broker request id and no other data";
    case Kind::SecretMaterial:
        return "secret-bearing data is forbidden at the desktop broker boundary";
    case Kind::ActorHubRequestFailed:
        // detail_ is appended in full and unchanged; when it is empty, the text simply ends after
        // the colon and space.
        return "actor-hub request failed: " + detail_;
    case Kind::AccountServiceFailed:
        return "desktop account service request failed: " + detail_;
    case Kind::UnexpectedAccountServiceResponse:
        return "desktop account service returned an unexpected response";
    case Kind::InvalidActorHubContract:
        return "actor-hub returned an invalid public contract: " + detail_;
    case Kind::InvalidSigningIntent:
        return "actor-hub signing intent is invalid, expired, or mismatched";
    case Kind::UntrustedSigningIntentAttestation:
        return "actor-hub signing intent attestation is not trusted";
    case Kind::ActorHubRejected:
        // A status of 404 with the body "no such actor" gives "actor-hub rejected the request (404
        // Not Found): no such actor". The body is whatever the factory was given, so its length
        // sets the length of the message.
        return "actor-hub rejected the request (" + http_status_display(status_) + "): " + detail_;
    case Kind::RuntimeRejected:
        return "runtime rejected the request (" + http_status_display(status_) + "): " + detail_;
    case Kind::InvalidRuntimeContract:
        return "runtime returned an invalid or mismatched public contract";
    case Kind::GatewayProofUnavailable:
        return "request-bound desktop Lantrove gateway proof is unavailable";
    case Kind::SessionStorageFailed:
        return "secure desktop credential storage could not save this application session";
    case Kind::InvalidAlignmentBootstrap:
        return "desktop Lantrove alignment bootstrap is invalid or mismatched";
    case Kind::InvalidHostActivation:
        return "first native Lantrove host activation is invalid, expired, mismatched, or lacks "
               "protected user presence";
    case Kind::HostPresenceUnavailable:
        return "first native Lantrove host user presence is unavailable: " + detail_;
    case Kind::ActorAccountRequired:
        return "this desktop application must be linked to a Corvanthel actor account";
    case Kind::InvalidStoredSession:
        return "the stored desktop actor session is invalid, expired, or belongs to another "
               "installation";
    case Kind::BrowserAuthorizationRejected:
        return "the desktop browser authorization was rejected or did not return safely";
    case Kind::SignInRequestExpired:
        return "the desktop sign-in request expired; return to the app and choose Connect "
               "existing account again";
    }
    // Reached only if kind_ matches no case above; the result is then an empty string, not a
    // generic sentence.
    return {};
}

} // namespace corvanthel
