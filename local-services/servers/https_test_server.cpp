/*
 * Builds certificates with OpenSSL, serves them through httplib on a loopback port and answers
 * from tables that tests fill in. Each constructor puts a CA in place and calls start(), which
 * issues the server certificate, binds and runs the accept loop on its own thread. Requests reach
 * Impl::dispatch, which records them and picks an answer under Impl's mutex, then produces it
 * outside the lock. Tests and workers share Impl, so its tables, record and stop flag are touched
 * under that mutex. The destructor wakes stalled replies before it waits for the server to end.
 */
#include "https_test_server.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include "fake_state.hpp"

#include <httplib.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvanthel::testing {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Throws when a set-up step fails, which ends the constructor that was running.
void require(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test server: ") + what);
    }
}

// The library's own workers take the process's stack size, which a run under
// `ulimit -s 64` makes 64 KiB, and its route match recurses once per character
// of the path: a long path overran that. These services stand for remote ones,
// so their workers keep a stack of the usual size whatever the limit.
class WorkerPool final : public httplib::TaskQueue {
  public:
    explicit WorkerPool(std::size_t count) {
        pthread_attr_t attr;
        require(::pthread_attr_init(&attr) == 0, "worker attributes");
        require(::pthread_attr_setstacksize(&attr, worker_stack) == 0, "worker stack size");
        for (std::size_t i = 0; i < count; ++i) {
            pthread_t worker;
            // A thread that cannot be created is skipped, so the pool may run with fewer workers
            // than asked; only an empty pool is an error.
            if (::pthread_create(&worker, &attr, &WorkerPool::run, this) == 0) {
                workers_.push_back(worker);
            }
        }
        ::pthread_attr_destroy(&attr);
        require(!workers_.empty(), "worker threads");
    }

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    // Runs what is queued, then ends the workers.
    void shutdown() override {
        {
            // Setting the flag under the lock keeps a worker from testing its wait condition just
            // before the change and then sleeping through the notification.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (pthread_t worker : workers_) {
            ::pthread_join(worker, nullptr);
        }
        // Joined threads must not be joined again; with the list empty, a second call finds
        // nothing to join.
        workers_.clear();
    }

  private:
    static constexpr std::size_t worker_stack = 8 * 1024 * 1024;

    // pthread_create takes a plain function, so the pool itself travels as the argument.
    static void* run(void* self) {
        static_cast<WorkerPool*>(self)->work();
        return nullptr;
    }

    void work() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // The queue is tested rather than stopping_, so work left at shutdown still runs:
                // with three jobs queued, workers take all three and end only on finding none.
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so other workers can take jobs and enqueue() can add them
            // meanwhile.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<pthread_t> workers_;
    bool stopping_ = false;
};

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    require(ext != nullptr, "certificate extension");
    // The certificate stores its own copy, so the extension is still ours to free; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null (self-signed), else a server certificate for
// 127.0.0.1 and localhost signed by `issuer`.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& host_name = {}) {
    Cert cert(X509_new());
    require(cert != nullptr, "certificate");
    X509* x = cert.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    unsigned char serial_bytes[16];
    require(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
    // Clears the top bit, so a first byte of 0xFF becomes 0x7F. The serial then fits in 127 bits
    // and its encoding needs no extra zero byte to stay positive.
    serial_bytes[0] &= 0x7F;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
    BN_free(serial);
    // Valid from one hour ago until two days (172800 seconds) ahead, so a clock slightly behind
    // still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
    X509_set_pubkey(x, key);
    // This points at the certificate's own name, so the entry added below needs no separate call
    // to store it.
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells the key identifier extensions which certificates to read: a CA is its own issuer here.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    const bool is_ca = issuer == nullptr;
    add_extension(x, &ctx, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add_extension(x, &ctx, NID_key_usage,
                  is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    // "hash" is computed from the public key, which therefore has to be set before this step.
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
    if (!is_ca) {
        // Copies the issuer's subject key identifier and fails if it has none, so the CA must
        // carry the one added above.
        add_extension(x, &ctx, NID_authority_key_identifier, "keyid:always");
        add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
        std::string names = "IP:127.0.0.1,DNS:localhost";
        if (!host_name.empty()) {
            names += ",DNS:" + host_name;
        }
        add_extension(x, &ctx, NID_subject_alt_name, names.c_str());
    }
    // Comes last because the signature covers every field set above. Without an issuer key the
    // certificate signs itself; success returns the signature's size, hence the test for more than
    // zero.
    require(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    require(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory the BIO owns, so the text is copied out before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters because std::tolower is undefined for negative values, which a
               // plain char can hold.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignore_case(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Server callbacks keep the raw address of this object, so it must outlive the server thread; the
// destructor joins that thread before impl_ is released.
struct HttpsTestServer::Impl {
    std::string ca_pem;
    Key ca_key;
    Cert ca;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    // The bound socket, listened on again with a larger backlog.
    int listening = -1;
    std::optional<std::string> host_name;

    mutable std::mutex mutex;
    std::condition_variable stopping_cv;
    bool stopping = false;
    std::vector<RecordedRequest> recorded;
    // Keyed by method and path. route() and shaped() each erase the key from the other's table, so
    // an exact route sits in at most one of the two.
    std::map<std::pair<std::string, std::string>, std::function<void(httplib::Response&)>> shaped;
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    std::map<std::pair<std::string, std::string>, Handler> prefix_handlers;

    void dispatch(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest record;
        record.method = req.method;
        record.path = req.path;
        record.target = req.target;
        record.body = req.body;
        for (const auto& [key, value] : req.headers) {
            record.headers.emplace_back(key, value);
        }
        Handler handler;
        std::function<void(httplib::Response&)> shape;
        {
            std::lock_guard lock(mutex);
            // Recorded before an answer is chosen, so requests that end in 404 are kept too, and a
            // test can see a request while its handler still runs.
            recorded.push_back(record);
            auto key = std::make_pair(req.method, req.path);
            if (auto it = handlers.find(key); it != handlers.end()) {
                // Copied out so that a test may replace the route while this call is in progress.
                handler = it->second;
            } else if (auto it2 = shaped.find(key); it2 != shaped.end()) {
                shape = it2->second;
            } else {
                std::size_t longest = 0;
                // With "/a/" and "/a/b/" registered, "/a/b/c" matches both, at lengths 3 and 5,
                // and the second wins. Starting from 0 with >= lets an empty prefix match as well.
                for (const auto& [route, below] : prefix_handlers) {
                    if (route.first == req.method && req.path.starts_with(route.second) &&
                        route.second.size() >= longest) {
                        longest = route.second.size();
                        handler = below;
                    }
                }
            }
        }
        // The lock is released by now, so a handler may call requests() or route() on this server
        // without deadlock.
        if (shape) {
            shape(res);
            return;
        }
        if (!handler) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        // Several workers can be in the same handler at once, so state it shares needs a lock of
        // its own.
        TestReply reply = handler(record);
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) {
            res.set_header(key, value);
        }
        res.set_content(reply.body, reply.content_type);
    }

    // Holds a stalled reply until the server stops.
    void wait_for_stop() {
        std::unique_lock lock(mutex);
        // The flag is tested before sleeping, so a reply that stalls after the stop has begun
        // returns at once.
        stopping_cv.wait(lock, [&] { return stopping; });
    }
};

HttpsTestServer::HttpsTestServer() : impl_(std::make_unique<Impl>()) {
    impl_->ca_key = Key(EVP_EC_gen("P-256"));
    require(impl_->ca_key != nullptr, "key generation");
    impl_->ca = make_certificate(impl_->ca_key.get(), "Corvanthel test CA", nullptr, nullptr);
    start();
}

HttpsTestServer::HttpsTestServer(std::string host_name) : impl_(std::make_unique<Impl>()) {
    impl_->host_name = std::move(host_name);
    impl_->ca_key = Key(EVP_EC_gen("P-256"));
    require(impl_->ca_key != nullptr, "key generation");
    impl_->ca = make_certificate(impl_->ca_key.get(), "Corvanthel test CA", nullptr, nullptr);
    start();
}

HttpsTestServer::HttpsTestServer(const HttpsTestServer& issuer, int,
                                 std::optional<std::string> host_name)
    : impl_(std::make_unique<Impl>()) {
    impl_->host_name = std::move(host_name);
    // Both servers' smart pointers free the same key and certificate, so each takes its own
    // reference first. The issuer may then be destroyed before this server.
    EVP_PKEY_up_ref(issuer.impl_->ca_key.get());
    impl_->ca_key = Key(issuer.impl_->ca_key.get());
    X509_up_ref(issuer.impl_->ca.get());
    impl_->ca = Cert(issuer.impl_->ca.get());
    start();
}

// Needs the CA and its key, and the host name if there is one, already set: the server certificate
// is made from them.
void HttpsTestServer::start() {
    Key leaf_key(EVP_EC_gen("P-256"));
    require(leaf_key != nullptr, "key generation");
    Cert leaf = make_certificate(leaf_key.get(), "127.0.0.1", impl_->ca.get(), impl_->ca_key.get(),
                                 impl_->host_name.value_or(std::string{}));
    impl_->ca_pem = to_pem(impl_->ca.get());

    impl_->server = std::make_unique<httplib::SSLServer>(leaf.get(), leaf_key.get());
    require(impl_->server->is_valid(), "TLS set-up");
    auto* impl = impl_.get();
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->dispatch(req, res);
    };
    auto& server = *impl_->server;
    // The library only sorts by method here; dispatch() looks the path up on each request, so
    // routes can be added while the server runs.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // The library takes ownership of the pool and shuts it down when the accept loop ends.
    server.new_task_queue = [] { return new WorkerPool(CPPHTTPLIB_THREAD_POOL_COUNT); };
    // An idle kept-alive connection occupies a worker until it times out, so a short limit frees
    // the worker sooner, also at shutdown.
    server.set_keep_alive_timeout(1);
    // An answer goes out in more than one write; with Nagle's rule the later
    // writes waited for the client's delayed acknowledgement, 40 ms a request.
    server.set_tcp_nodelay(true);
    // The library listens with a backlog of 5: ten connections at once (the page sends ten
    // reads together) overflowed it, and a connection dropped there waits a second for its
    // retry. Listening again on the bound socket raises the backlog.
    server.set_socket_options([impl](socket_t sock) {
        // This callback replaces the library's default one, so the default options are applied by
        // hand. It runs during the bind, which fills `listening` before the listen call below.
        httplib::default_socket_options(sock);
        impl->listening = sock;
    });
    impl_->port = server.bind_to_any_port("127.0.0.1");
    require(impl_->port > 0, "bind to 127.0.0.1");
    require(::listen(impl_->listening, SOMAXCONN) == 0, "listen on 127.0.0.1");
    impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // Returns only once the accept loop reports itself running, so a stop() straight after
    // construction has a running server to act on.
    while (!server.is_running()) {
        std::this_thread::yield();
    }
}

HttpsTestServer::~HttpsTestServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // Must come before the join: a stalled reply holds a worker in wait_for_stop(), and the
        // server thread cannot end until its workers do.
        impl_->stopping = true;
    }
    impl_->stopping_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

void HttpsTestServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Uses copies of the strings, since the next line moves both away.
    impl_->shaped.erase({method, path});
    impl_->handlers[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpsTestServer::route_below(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->prefix_handlers[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void HttpsTestServer::reply(std::string method, std::string path, TestReply reply) {
    route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void HttpsTestServer::shaped(std::string method, std::string path, ShapedReply reply) {
    auto* impl = impl_.get();
    auto shape = [impl, reply](httplib::Response& res) {
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) {
            res.set_header(key, value);
        }
        // Made anew for each request, so each reply starts at the first piece. It is shared
        // because the writer is copied into the library and outlives this call.
        auto next = std::make_shared<std::size_t>(0);
        // Writes the next piece; after the last one, stalls or ends.
        auto write_next = [impl, reply, next](httplib::DataSink& sink, bool chunked) {
            // With a declared length of 10 and pieces "ab" and "cd", two calls send 4 bytes and
            // the third, unless it stalls, returns false, which cuts the body short.
            if (*next < reply.pieces.size()) {
                const auto& piece = reply.pieces[(*next)++];
                return sink.write(piece.data(), piece.size());
            }
            if (reply.stall) {
                impl->wait_for_stop();
                // Reached only once the server is stopping; false drops the connection instead of
                // completing the body.
                return false;
            }
            if (chunked) {
                // Sends the closing chunk, without which the client could not tell that the body
                // is complete.
                sink.done();
                return true;
            }
            return false; // the declared length was not met: close the connection
        };
        if (reply.declared_length) {
            res.set_content_provider(
                *reply.declared_length, "application/octet-stream",
                [write_next](std::size_t, std::size_t, httplib::DataSink& sink) {
                    return write_next(sink, false);
                });
        } else {
            res.set_chunked_content_provider("application/octet-stream",
                                             [write_next](std::size_t, httplib::DataSink& sink) {
                                                 return write_next(sink, true);
                                             });
        }
    };
    std::lock_guard lock(impl_->mutex);
    impl_->handlers.erase({method, path});
    impl_->shaped[{std::move(method), std::move(path)}] = std::move(shape);
}

std::uint16_t HttpsTestServer::port() const {
    // start() has required a port above 0, and ports end at 65535, so the cast loses nothing.
    return static_cast<std::uint16_t>(impl_->port);
}

std::string HttpsTestServer::origin() const {
    return "https://" + impl_->host_name.value_or("127.0.0.1") + ":" + std::to_string(impl_->port);
}

std::string HttpsTestServer::host_mapping() const {
    if (!impl_->host_name) {
        return {};
    }
    return *impl_->host_name + ":" + std::to_string(impl_->port) + ":127.0.0.1";
}

std::string HttpsTestServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

const std::string& HttpsTestServer::ca_pem() const {
    // Needs no lock: the text is written in start() before the server thread exists. The reference
    // lasts as long as the server.
    return impl_->ca_pem;
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    return snapshot(*impl_, &Impl::recorded);
}

std::size_t HttpsTestServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

} // namespace corvanthel::testing
