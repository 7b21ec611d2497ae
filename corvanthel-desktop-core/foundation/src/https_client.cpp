#include "corvanthel/foundation/https_client.hpp"

#include <curl/curl.h>
#include <malloc.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/foundation/private_files.hpp"

namespace corvanthel {

namespace detail {

// One request on its own multi handle, so the reply can stop after its headers
// and the body be read later, chunk by chunk, against the caller's limit.
struct Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    X509_STORE* roots = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};

    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;
    bool headers_done = false;

    bool done = false;
    CURLcode result = CURLE_OK;

    // Set while the body is being read.
    bool reading = false;
    std::vector<std::uint8_t> body;
    std::size_t limit = 0;
    bool over_limit = false;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (multi != nullptr && easy != nullptr) {
            curl_multi_remove_handle(multi, easy);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        // The list holds the request's credentials in plain C strings.
        for (curl_slist* node = header_list; node != nullptr; node = node->next) {
            crypto::wipe(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        X509_STORE_free(roots);
        crypto::wipe(body);
    }
};

} // namespace detail

namespace {

using detail::Transfer;

constexpr std::chrono::milliseconds native_session_timeout{10'000};
constexpr std::chrono::milliseconds builder_timeout{15'000};

// libcurl copies requests (bearer headers, bodies) and answers into buffers of
// its own and frees them as they are; its memory goes through these, which
// wipe every block before it goes back to the allocator.
void curl_wiping_free(void* block) {
    if (block == nullptr) {
        return;
    }
    crypto::wipe(block, malloc_usable_size(block));
    std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
}

void* curl_wiping_malloc(std::size_t size) {
    return std::malloc(size); // NOLINT(cppcoreguidelines-no-malloc)
}

void* curl_wiping_calloc(std::size_t count, std::size_t size) {
    return std::calloc(count, size); // NOLINT(cppcoreguidelines-no-malloc)
}

// Grows by moving, so the old block is wiped instead of freed as it is.
void* curl_wiping_realloc(void* block, std::size_t size) {
    if (block == nullptr) {
        return curl_wiping_malloc(size);
    }
    const std::size_t held = malloc_usable_size(block);
    if (size != 0 && size <= held) {
        return block;
    }
    void* moved = curl_wiping_malloc(size == 0 ? 1 : size);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, std::min(held, size));
    curl_wiping_free(block);
    return moved;
}

char* curl_wiping_strdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(curl_wiping_malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

constexpr std::size_t trust_file_limit = 8 * 1024 * 1024;

// The parsed roots each connection verifies the server against: libcurl would
// read and parse the whole bundle again for every request, as each request has
// handles of its own, and the system's bundle alone is over a hundred
// certificates. Each set of roots is parsed once per process, for as long as its
// text, or its file, stays the same; the store is shared by reference and never
// changed once made.
class TrustStores {
  public:
    // Never destroyed: a request may still be under way on another thread while
    // the process exits.
    static TrustStores& shared() {
        static auto* stores = new TrustStores;
        return *stores;
    }

    // A new reference to the store of `roots`, or null when it cannot be made
    // (libcurl then reads the roots itself, as it always did).
    X509_STORE* store(const TrustRoots& roots) {
        auto key = key_of(roots);
        if (!key) {
            return nullptr;
        }
        {
            std::lock_guard guard(mutex_);
            for (auto& [known, store] : stores_) {
                if (known == key->name) {
                    X509_STORE_up_ref(store);
                    return store;
                }
            }
        }
        // The text is read once more, and the store made from what was read: kept
        // only if that is still what the key names.
        std::string text = roots.pem;
        if (text.empty()) {
            auto read = read_file_bounded(key->file, trust_file_limit);
            if (!read) {
                return nullptr;
            }
            text = std::move(*read);
        }
        X509_STORE* made = make(text, key->file.empty() ? nullptr : system_folder(roots));
        if (made == nullptr) {
            return nullptr;
        }
        if (key->file.empty() || digest_of(text) == key->digest) {
            std::lock_guard guard(mutex_);
            X509_STORE_up_ref(made);
            stores_.emplace_front(key->name, made);
            if (stores_.size() > max_stores) {
                X509_STORE_free(stores_.back().second);
                stores_.pop_back();
            }
        }
        return made;
    }

  private:
    static constexpr std::size_t max_stores = 8;

    // The system's bundle, as libcurl would read it, and the folder it would look
    // in beside it for the system's roots.
    static const char* system_file() {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr ? info->cainfo : nullptr;
    }
    static const char* system_folder(const TrustRoots& roots) {
        if (!roots.is_system()) {
            return nullptr;
        }
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info != nullptr ? info->capath : nullptr;
    }

    static std::string digest_of(std::string_view text) {
        return encoding::hex_encode_lower(crypto::sha256(crypto::bytes_of(text)));
    }

    struct Key {
        std::string name;
        std::string digest;
        std::filesystem::path file; // empty for roots given as text
    };

    // What names the roots: the digest of their text, or of the file's bytes
    // (remembered while the file stays as it was), so a rewritten file is read
    // again.
    static std::optional<Key> key_of(const TrustRoots& roots) {
        if (!roots.pem.empty()) {
            std::string digest = digest_of(roots.pem);
            return Key{.name = "pem:" + digest, .digest = digest, .file = {}};
        }
        const char* named = roots.ca_file.empty() ? system_file() : roots.ca_file.c_str();
        if (named == nullptr) {
            return std::nullopt;
        }
        // Followed to the file itself, as libcurl would; the bundle is read from there.
        std::error_code error;
        const std::filesystem::path file = std::filesystem::canonical(named, error);
        if (error) {
            return std::nullopt;
        }
        auto digest = path_sha256(file, trust_file_limit);
        if (!digest) {
            return std::nullopt;
        }
        std::string hex = encoding::hex_encode_lower(*digest);
        return Key{.name = "file:" + file.string() + ":" + hex, .digest = hex, .file = file};
    }

    static X509_STORE* make(const std::string& pem, const char* folder) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) {
            return nullptr;
        }
        bool loaded = add_pem(store, pem);
        if (loaded && folder != nullptr) {
            loaded = X509_STORE_load_path(store, folder) == 1;
        }
        // The flags libcurl gives the stores it makes itself.
        if (!loaded || X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST |
                                                       X509_V_FLAG_PARTIAL_CHAIN) != 1) {
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    // Every certificate and revocation list in `pem`; false when it holds none.
    static bool add_pem(X509_STORE* store, const std::string& pem) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (bio == nullptr) {
            return false;
        }
        STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (infos == nullptr) {
            return false;
        }
        int added = 0;
        bool ok = true;
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr) {
                ok = ok && X509_STORE_add_cert(store, info->x509) == 1;
                ++added;
            }
            if (info->crl != nullptr) {
                ok = ok && X509_STORE_add_crl(store, info->crl) == 1;
            }
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        return ok && added > 0;
    }

    std::mutex mutex_;
    std::list<std::pair<std::string, X509_STORE*>> stores_;
};

// Answers carry bearer tokens: the TLS layer wipes each decrypted record once
// it has been read, and its buffers when the connection ends. The connection
// verifies against the shared store of its roots, when there is one.
CURLcode prepare_tls(CURL* /*easy*/, void* ssl_context, void* data) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
    if (auto* roots = static_cast<X509_STORE*>(data); roots != nullptr) {
        SSL_CTX_set1_cert_store(context, roots);
    }
    return CURLE_OK;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_wiping_malloc, curl_wiping_free,
                             curl_wiping_realloc, curl_wiping_strdup, curl_wiping_calloc);
    });
}

DesktopCoreError request_failed(std::string text) {
    return DesktopCoreError::actor_hub_request_failed(std::move(text));
}

DesktopCoreError transport_error(const Transfer& t, CURLcode code) {
    std::string text = curl_easy_strerror(code);
    if (t.error_text[0] != '\0') {
        text += ": ";
        text += t.error_text;
    }
    return request_failed(std::move(text));
}

bool is_token(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            return true;
        }
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain DNS labels only: no wildcard, no curl prefix ("+", "-"), no empty label.
bool is_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        const bool fits = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-';
        });
        if (!fits) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool is_loopback_address(std::string_view address) {
    if (address == "::1" || address == "[::1]") {
        return true;
    }
    // Dotted IPv4 with four parts of 0..255, the first 127.
    int parts = 0;
    std::size_t start = 0;
    while (start <= address.size()) {
        const std::size_t end = std::min(address.find('.', start), address.size());
        const std::string_view part = address.substr(start, end - start);
        if (!is_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) {
            return false;
        }
        if (parts == 0 && part != "127") {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

#ifdef CORVANTHEL_ACCEPT_TEST_HOSTS
std::expected<curl_slist*, DesktopCoreError> test_host_list() {
    const char* setting = std::getenv(test_hosts_variable);
    if (setting == nullptr || *setting == '\0') {
        return nullptr;
    }
    auto entries = parse_test_hosts(setting);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    curl_slist* list = nullptr;
    for (const auto& entry : *entries) {
        curl_slist* next = curl_slist_append(list, entry.c_str());
        if (next == nullptr) {
            curl_slist_free_all(list);
            return std::unexpected(request_failed("the HTTP request could not be configured"));
        }
        list = next;
    }
    return list;
}
#endif

// The value never goes into the error text: it may be a credential.
std::expected<void, DesktopCoreError> check_header(const HttpHeader& header) {
    if (!is_token(header.name)) {
        return std::unexpected(request_failed("request header name is not a valid token"));
    }
    if (!is_safe_header_value(header.value)) {
        return std::unexpected(
            request_failed("request header " + header.name + " holds a control character"));
    }
    return {};
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
               };
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) reply's headers are dropped.
        t->headers.clear();
        t->headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            t->status = static_cast<std::uint16_t>(code);
            t->headers_done = true;
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->reading) {
        // Nobody reads yet: hold the data in libcurl until the limit is known.
        return CURL_WRITEFUNC_PAUSE;
    }
    if (n > t->limit - t->body.size()) {
        t->over_limit = true;
        return 0; // aborts the transfer
    }
#if !defined(CORVANTHEL_LEAK_CONTROL_ANSWER_BODY)
    if (t->body.capacity() - t->body.size() < n) {
        // Answers carry bearer tokens: the body grows by moving, and the block
        // it leaves is wiped before it is freed.
        std::vector<std::uint8_t> grown;
        grown.reserve(std::max(t->body.size() + n, 2 * t->body.capacity()));
        grown.assign(t->body.begin(), t->body.end());
        crypto::wipe(t->body);
        t->body.swap(grown);
    }
#endif
    t->body.insert(t->body.end(), data, data + n);
    return n;
}

// Runs the transfer until `stop` holds, it ends, or the multi interface fails.
template <typename Stop> std::expected<void, DesktopCoreError> drive(Transfer& t, Stop stop) {
    while (!stop() && !t.done) {
        int running = 0;
        CURLMcode code = curl_multi_perform(t.multi, &running);
        if (code != CURLM_OK) {
            return std::unexpected(request_failed(curl_multi_strerror(code)));
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                t.done = true;
                t.result = message->data.result;
            }
        }
        if (stop() || t.done) {
            break;
        }
        code = curl_multi_poll(t.multi, nullptr, 0, 100, nullptr);
        if (code != CURLM_OK) {
            return std::unexpected(request_failed(curl_multi_strerror(code)));
        }
    }
    return {};
}

constexpr std::string_view pem_certificate = "-----BEGIN CERTIFICATE-----";

// The system's roots, plus the CA file that CORVANTHEL_TRUST_CA_FILE names: a
// root added for services of one's own (such as the local ones), never one that
// takes the system's place. Verification itself is left as it is.
std::expected<TrustRoots, DesktopCoreError> system_trust_roots() {
    const char* named = std::getenv(std::string(extra_trust_ca_variable).c_str());
    if (named == nullptr || *named == '\0') {
        return TrustRoots{};
    }
    const std::filesystem::path extra(named);
    if (!extra.is_absolute()) {
        return std::unexpected(request_failed("CORVANTHEL_TRUST_CA_FILE must be an absolute path"));
    }
    auto added = read_file_bounded(extra, trust_file_limit);
    if (!added || added->find(pem_certificate) == std::string::npos) {
        return std::unexpected(
            request_failed("CORVANTHEL_TRUST_CA_FILE names no readable PEM certificate"));
    }
    // libcurl takes one bundle: the system's is read and the extra root put after it.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* bundle = info != nullptr && info->cainfo != nullptr
                             ? info->cainfo
                             : "/etc/ssl/certs/ca-certificates.crt";
    std::error_code error;
    const std::filesystem::path system_bundle = std::filesystem::canonical(bundle, error);
    auto system = error ? FileResult<std::string>(std::unexpected(FileFailure{}))
                        : read_file_bounded(system_bundle, trust_file_limit);
    if (!system) {
        return std::unexpected(request_failed("the system's trusted roots could not be read"));
    }
    return TrustRoots{.pem = *system + "\n" + *added, .ca_file = {}};
}

} // namespace

bool is_safe_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::expected<std::vector<std::string>, DesktopCoreError>
parse_test_hosts(std::string_view setting) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= setting.size()) {
        const std::size_t end = std::min(setting.find(',', start), setting.size());
        const std::string_view entry = trim(setting.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        const std::size_t first = entry.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : entry.find(':', first + 1);
        if (second == std::string_view::npos) {
            return std::unexpected(request_failed(std::string(test_hosts_variable) +
                                                  " entries are name:port:address"));
        }
        const std::string_view name = entry.substr(0, first);
        const std::string_view port = entry.substr(first + 1, second - first - 1);
        const std::string_view address = entry.substr(second + 1);
        if (!is_dns_name(name)) {
            return std::unexpected(request_failed(std::string(test_hosts_variable) +
                                                  " names a host that is not a DNS name"));
        }
        if (!is_digits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
            std::stoi(std::string(port)) > 65535) {
            return std::unexpected(
                request_failed(std::string(test_hosts_variable) + " names an invalid port"));
        }
        if (!is_loopback_address(address)) {
            return std::unexpected(request_failed(std::string(test_hosts_variable) +
                                                  " maps a host onto a non-loopback address"));
        }
        entries.emplace_back(entry);
    }
    return entries;
}

std::expected<void, DesktopCoreError> check_request(const Url& base, const Url& request) {
    const auto refused =
        std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation));
    if (request.has_credentials() || request.has_fragment()) {
        return refused;
    }
    if (!same_origin(base.origin(), request.origin())) {
        return refused;
    }
    return {};
}

HttpResponse::HttpResponse(std::unique_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const {
    return transfer_->status;
}

const std::vector<HttpHeader>& HttpResponse::headers() const {
    return transfer_->headers;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : transfer_->headers) {
        if (equals_ignore_case(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
            CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::no_total_timeout() {
    no_total_timeout_ = true;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
    connect_timeout_ = limit;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::low_speed_abort(std::uint32_t bytes_per_second,
                                                      std::chrono::seconds window) {
    low_speed_bytes_ = bytes_per_second;
    low_speed_window_ = window;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
    default_headers_.push_back({std::move(name), std::move(value)});
    return *this;
}

HttpClientBuilder& HttpClientBuilder::trust_roots(TrustRoots roots) {
    trust_ = std::move(roots);
    return *this;
}

HttpClientBuilder& HttpClientBuilder::service_base(Url base) {
    service_base_ = std::move(base);
    return *this;
}

std::expected<HttpClient, DesktopCoreError> HttpClientBuilder::build() const {
    for (const auto& header : default_headers_) {
        if (auto checked = check_header(header); !checked) {
            return std::unexpected(checked.error());
        }
    }
    if (!no_total_timeout_ && timeout_.count() <= 0) {
        return std::unexpected(request_failed("the request time limit must be positive"));
    }
    global_init();
    HttpClient client;
    client.timeout_ = no_total_timeout_ ? std::chrono::milliseconds{0} : timeout_;
    client.connect_timeout_ = connect_timeout_;
    client.low_speed_bytes_ = low_speed_bytes_;
    client.low_speed_window_ = low_speed_window_;
    client.default_headers_ = default_headers_;
    client.trust_ = trust_;
    if (trust_.is_system()) {
        auto roots = system_trust_roots();
        if (!roots) {
            return std::unexpected(roots.error());
        }
        client.trust_ = std::move(*roots);
    }
    client.service_base_ = service_base_;
    return client;
}

std::expected<HttpResponse, DesktopCoreError> HttpClient::send(const HttpRequest& request) const {
    if (service_base_) {
        if (auto checked = check_request(*service_base_, request.url); !checked) {
            return std::unexpected(checked.error());
        }
    }
    if (!is_token(request.method)) {
        return std::unexpected(request_failed("request method is not a valid token"));
    }
    for (const auto& header : request.headers) {
        if (auto checked = check_header(header); !checked) {
            return std::unexpected(checked.error());
        }
    }

    auto t = std::make_unique<Transfer>();
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi == nullptr || t->easy == nullptr) {
        return std::unexpected(request_failed("the HTTP client could not be created"));
    }
    CURL* easy = t->easy;
    const std::string href = request.url.href();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, href.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    if (connect_timeout_.count() > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    }
    if (low_speed_bytes_ > 0 && low_speed_window_.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed_bytes_));
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_window_.count()));
    }
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, t->error_text);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_SSL_CTX_FUNCTION, &prepare_tls);
#ifdef CORVANTHEL_ACCEPT_TEST_HOSTS
    auto resolve = test_host_list();
    if (!resolve) {
        return std::unexpected(resolve.error());
    }
    t->resolve_list = *resolve;
    if (t->resolve_list != nullptr) {
        set(CURLOPT_RESOLVE, t->resolve_list);
    }
#endif
    // Parsed once and shared; the transfer holds its reference until it ends.
    t->roots = TrustStores::shared().store(trust_);
    if (t->roots != nullptr) {
        set(CURLOPT_SSL_CTX_DATA, t->roots);
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (!trust_.pem.empty()) {
        curl_blob blob{const_cast<char*>(trust_.pem.data()), trust_.pem.size(), CURL_BLOB_COPY};
        set(CURLOPT_CAINFO_BLOB, &blob);
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else if (!trust_.ca_file.empty()) {
        set(CURLOPT_CAINFO, trust_.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    if (request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
        if (request.method != "POST") {
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }

    auto add_line = [&](std::string line) {
        curl_slist* next = curl_slist_append(t->header_list, line.c_str());
        crypto::wipe(line); // may carry a credential; the list holds its own copy
        if (next == nullptr) {
            ok = false;
        } else {
            t->header_list = next;
        }
    };
    auto add_header = [&](const HttpHeader& h) {
        // libcurl sends "Name;" as a header with an empty value.
        add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    };
    for (const auto& h : default_headers_) {
        add_header(h);
    }
    for (const auto& h : request.headers) {
        add_header(h);
    }
    add_line("Expect:"); // no 100-continue round trip for larger bodies
    const bool has_content_type =
        std::any_of(request.headers.begin(), request.headers.end(),
                    [](const HttpHeader& h) { return equals_ignore_case(h.name, "Content-Type"); });
    if (request.body.empty() && !has_content_type) {
        // A request without a body claims no form content either.
        add_line("Content-Type:");
    }
    set(CURLOPT_HTTPHEADER, t->header_list);
    const auto is_sensitive = [](const HttpHeader& h) { return h.sensitive; };
    if (std::any_of(default_headers_.begin(), default_headers_.end(), is_sensitive) ||
        std::any_of(request.headers.begin(), request.headers.end(), is_sensitive)) {
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    if (!ok) {
        return std::unexpected(request_failed("the HTTP request could not be configured"));
    }
    if (curl_multi_add_handle(t->multi, easy) != CURLM_OK) {
        return std::unexpected(request_failed("the HTTP request could not be started"));
    }

    Transfer& transfer = *t;
    if (auto driven = drive(transfer, [&] { return transfer.headers_done; }); !driven) {
        return std::unexpected(driven.error());
    }
    if (!transfer.headers_done) {
        return std::unexpected(
            transport_error(transfer, transfer.done ? transfer.result : CURLE_RECV_ERROR));
    }
    return HttpResponse(std::move(t));
}

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
bounded_response_bytes(HttpResponse response, std::size_t limit) {
    const auto too_long =
        std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract));
    if (auto declared = response.content_length(); declared && *declared > limit) {
        return too_long;
    }
    Transfer& t = *response.transfer_;
    t.reading = true;
    t.limit = limit;
    if (!t.done) {
        // Unpausing may hand over the held data at once, through on_body.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    if (!t.over_limit) {
        if (auto driven = drive(t, [&] { return t.over_limit; }); !driven) {
            return std::unexpected(driven.error());
        }
    }
    if (t.over_limit) {
        return too_long;
    }
    if (t.result != CURLE_OK) {
        return std::unexpected(transport_error(t, t.result));
    }
    return std::move(t.body);
}

std::expected<HttpClient, DesktopCoreError> native_session_http_client(const TrustRoots& trust) {
    return HttpClientBuilder(native_session_timeout).trust_roots(trust).build();
}

HttpClientBuilder client_builder() {
    return HttpClientBuilder(builder_timeout);
}

HttpClientBuilder stall_guarded_builder() {
    return HttpClientBuilder(builder_timeout)
        .no_total_timeout()
        .connect_timeout(stall_connect_timeout)
        .low_speed_abort(stall_low_speed_bytes, stall_low_speed_window);
}

HttpClientBuilder bounded_builder() {
    return HttpClientBuilder(builder_timeout);
}

} // namespace corvanthel
