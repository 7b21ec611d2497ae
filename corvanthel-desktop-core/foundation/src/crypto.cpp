#include "corvanthel/foundation/crypto.hpp"

// The plain SHA-256 calls: a context on the stack that can be copied and wiped.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <botan/aead.h>
#include <botan/ber_dec.h>
#include <botan/bigint.h>
#include <botan/data_src.h>
#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/exceptn.h>
#include <botan/hash.h>
#include <botan/numthry.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/pwdhash.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>
#include <secp256k1.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace corvanthel::crypto {

namespace {

bool sodium_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// Botan throws; each entry point below runs its Botan calls through this and turns any
// exception into an error value.
template <typename F> auto guarded(CryptoError on_failure, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const Botan::Invalid_Authentication_Tag&) {
        return std::unexpected(CryptoError::DecryptionFailed);
    } catch (const std::exception&) {
        return std::unexpected(on_failure);
    }
}

Botan::RandomNumberGenerator& botan_rng() {
    return Botan::system_rng();
}

const Botan::EC_Group& p256_group() {
    static const Botan::EC_Group group("secp256r1");
    return group;
}

secp256k1_context* secp256k1_ctx() {
    static secp256k1_context* const context = [] {
        secp256k1_context* ctx =
            secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
        // Blinding against side channels; the context still works if randomness fails.
        std::array<std::uint8_t, 32> seed{};
        if (fill_random(seed)) {
            [[maybe_unused]] int randomized = secp256k1_context_randomize(ctx, seed.data());
        }
        wipe(seed.data(), seed.size());
        return ctx;
    }();
    return context;
}

} // namespace

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        sodium_memzero(data, size);
    }
}

std::string_view message(CryptoError error) {
    switch (error) {
    case CryptoError::InvalidKey:
        return "the key is invalid";
    case CryptoError::InvalidSignatureEncoding:
        return "the signature encoding is invalid";
    case CryptoError::DecryptionFailed:
        return "decryption failed: the data is not authentic";
    case CryptoError::InvalidLength:
        return "an input has an invalid length";
    case CryptoError::RandomnessUnavailable:
        return "secure randomness is unavailable";
    case CryptoError::LibraryFailure:
        return "the cryptographic library failed";
    }
    return "the cryptographic library failed";
}

// --- SecureBuffer ------------------------------------------------------------------------------

SecureBuffer::SecureBuffer(std::size_t size) {
    resize(size);
}

SecureBuffer::SecureBuffer(Bytes bytes) {
    append(bytes);
}

SecureBuffer::SecureBuffer(std::string_view text) {
    append(text);
}

SecureBuffer::~SecureBuffer() {
    clear();
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), locked_(other.locked_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.locked_ = false;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    if (this != &other) {
        clear();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        locked_ = other.locked_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
        other.locked_ = false;
    }
    return *this;
}

namespace {

// Locked storage takes whole pages of its own: a page lock does not nest, so a
// page shared with another locked buffer would be unlocked when either goes.
std::size_t locked_capacity(std::size_t capacity) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return ((capacity == 0 ? 1 : capacity) + page - 1) / page * page;
}

std::uint8_t* allocate_locked(std::size_t capacity) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* block = std::aligned_alloc(page, capacity); // NOLINT(cppcoreguidelines-no-malloc)
    if (block == nullptr) {
        return nullptr;
    }
    if (!sodium_ready() || sodium_mlock(block, capacity) != 0) {
        std::free(block); // NOLINT(cppcoreguidelines-no-malloc)
        return nullptr;
    }
    return static_cast<std::uint8_t*>(block);
}

// Wipes as it unlocks.
void release_locked(std::uint8_t* data, std::size_t capacity) {
    sodium_munlock(data, capacity);
    std::free(data); // NOLINT(cppcoreguidelines-no-malloc)
}

} // namespace

bool SecureBuffer::lock_in_memory() {
    if (locked_) {
        return true;
    }
    const std::size_t capacity = locked_capacity(capacity_);
    std::uint8_t* fresh = allocate_locked(capacity);
    if (fresh == nullptr) {
        return false;
    }
    if (size_ != 0) {
        std::memcpy(fresh, data_, size_);
    }
    wipe(data_, size_);
    delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
    locked_ = true;
    return true;
}

SecureBuffer SecureBuffer::clone() const {
    return SecureBuffer(span());
}

// Bytes past size_ hold nothing of this buffer's: they were never written, or
// were wiped when the buffer shrank, so only the first size_ bytes need wiping.
void SecureBuffer::clear() {
    if (locked_) {
        release_locked(data_, capacity_);
        locked_ = false;
    } else {
        wipe(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void SecureBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    std::size_t grown = capacity_ + capacity_ / 2;
    std::size_t target = grown > capacity ? grown : capacity;
    if (locked_) {
        // Stays locked; storage the system refuses to lock is ordinary memory.
        target = locked_capacity(target);
        std::uint8_t* fresh = allocate_locked(target);
        if (fresh != nullptr) {
            if (size_ != 0) {
                std::memcpy(fresh, data_, size_);
            }
            release_locked(data_, capacity_);
            data_ = fresh;
            capacity_ = target;
            return;
        }
        auto* plain = new std::uint8_t[target];
        if (size_ != 0) {
            std::memcpy(plain, data_, size_);
        }
        release_locked(data_, capacity_);
        data_ = plain;
        capacity_ = target;
        locked_ = false;
        return;
    }
    // Not zeroed here: resize() zeroes what it exposes and append() overwrites.
    auto* fresh = new std::uint8_t[target];
    if (size_ != 0) {
        std::memcpy(fresh, data_, size_);
    }
    wipe(data_, size_);
    delete[] data_;
    data_ = fresh;
    capacity_ = target;
}

void SecureBuffer::resize(std::size_t size) {
    if (size > size_) {
        reserve(size);
        std::memset(data_ + size_, 0, size - size_);
    } else {
        wipe(data_ + size, size_ - size);
    }
    size_ = size;
}

void SecureBuffer::resize_for_overwrite(std::size_t size) {
    if (size <= size_) {
        resize(size);
        return;
    }
    reserve(size);
    size_ = size;
}

void SecureBuffer::append(Bytes bytes) {
    if (bytes.empty()) {
        return;
    }
    reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void SecureBuffer::append(std::string_view text) {
    append(bytes_of(text));
}

// --- Hashes ------------------------------------------------------------------------------------

// SHA-256 runs on the processor's SHA instructions where it has them: several
// times the speed of the portable code on large inputs such as the executables
// hashed on every connection. Without them OpenSSL does the work: its vector
// code hashes about twice as fast as libsodium's portable code.
namespace {

#if defined(__x86_64__)
bool has_sha_instructions() {
    static const bool present = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            return false;
        }
        const bool sha = (b & (1u << 29)) != 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) {
            return false;
        }
        const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
        return sha && ssse3 && sse41;
    }();
    return present;
}

constexpr std::array<std::uint32_t, 64> sha256_round_constants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Compresses whole 64-byte blocks into `h` (the eight state words in order).
__attribute__((target("sha,ssse3,sse4.1"))) void
sha256_blocks_with_sha_instructions(std::uint32_t* h, const std::uint8_t* data,
                                    std::size_t blocks) {
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4] = {};
        for (std::size_t group = 0; group < 16; ++group) {
            __m128i& words = w[group % 4];
            if (group < 4) {
                words = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)),
                    byte_order);
            } else {
                // words still holds the schedule's words of group - 4.
                const __m128i& w3 = w[(group + 1) % 4];
                const __m128i& w2 = w[(group + 2) % 4];
                const __m128i& w1 = w[(group + 3) % 4];
                __m128i next = _mm_sha256msg1_epu32(words, w3);
                next = _mm_add_epi32(next, _mm_alignr_epi8(w1, w2, 4));
                words = _mm_sha256msg2_epu32(next, w1);
            }
            __m128i sum = _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                   sha256_round_constants.data() + 4 * group)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sum, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#else
bool has_sha_instructions() {
    return false;
}
void sha256_blocks_with_sha_instructions(std::uint32_t*, const std::uint8_t*, std::size_t) {}
#endif

constexpr std::array<std::uint32_t, 8> sha256_initial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Block buffering and padding around the instruction-based compression.
struct Sha256WithInstructions {
    std::array<std::uint32_t, 8> h = sha256_initial;
    std::array<std::uint8_t, 64> pending{};
    std::size_t pending_size = 0;
    std::uint64_t total = 0;

    void update(const std::uint8_t* data, std::size_t size) {
        total += size;
        if (pending_size > 0) {
            const std::size_t take = std::min(size, pending.size() - pending_size);
            std::memcpy(pending.data() + pending_size, data, take);
            pending_size += take;
            data += take;
            size -= take;
            if (pending_size < pending.size()) {
                return;
            }
            sha256_blocks_with_sha_instructions(h.data(), pending.data(), 1);
            pending_size = 0;
        }
        if (size >= 64) {
            sha256_blocks_with_sha_instructions(h.data(), data, size / 64);
            data += size / 64 * 64;
            size %= 64;
        }
        if (size > 0) {
            std::memcpy(pending.data(), data, size);
            pending_size = size;
        }
    }

    void finish(std::uint8_t* out) {
        const std::uint64_t bits = total * 8;
        const std::uint8_t marker = 0x80;
        const std::array<std::uint8_t, 64> zeros{};
        update(&marker, 1);
        update(zeros.data(), (pending_size <= 56 ? 56 : 120) - pending_size);
        std::array<std::uint8_t, 8> length{};
        for (std::size_t i = 0; i < 8; ++i) {
            length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        }
        update(length.data(), length.size());
        for (std::size_t i = 0; i < 8; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
            }
        }
    }
};

} // namespace

struct Sha256::State {
    bool instructions = has_sha_instructions();
    Sha256WithInstructions fast;
    SHA256_CTX portable;

    State() { reset(); }
    void reset() {
        if (instructions) {
            fast = Sha256WithInstructions{};
        } else {
            SHA256_Init(&portable);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    sodium_ready();
}

Sha256::~Sha256() {
    if (state_) {
        wipe(state_.get(), sizeof *state_);
    }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(Bytes data) {
    if (!state_) {
        state_ = std::make_unique<State>();
    }
    if (state_->instructions) {
        state_->fast.update(data.data(), data.size());
    } else {
        SHA256_Update(&state_->portable, data.data(), data.size());
    }
    return *this;
}

Sha256& Sha256::update(std::string_view data) {
    return update(bytes_of(data));
}

Sha256Digest Sha256::finish() {
    if (!state_) {
        state_ = std::make_unique<State>();
    }
    Sha256Digest digest{};
    if (state_->instructions) {
        state_->fast.finish(digest.data());
    } else {
        SHA256_Final(digest.data(), &state_->portable);
    }
    state_->reset();
    return digest;
}

Sha256Digest Sha256::finish_with(Bytes tail) const {
    Sha256Digest digest{};
    if (!state_) {
        return sha256(tail);
    }
    State copy = *state_;
    if (copy.instructions) {
        copy.fast.update(tail.data(), tail.size());
        copy.fast.finish(digest.data());
    } else {
        SHA256_Update(&copy.portable, tail.data(), tail.size());
        SHA256_Final(digest.data(), &copy.portable);
    }
    wipe(&copy, sizeof copy);
    return digest;
}

// One-shot hashing keeps its state on the stack: callers hash in loops.
Sha256Digest sha256(Bytes data) {
    Sha256Digest digest{};
    if (has_sha_instructions()) {
        Sha256WithInstructions state;
        state.update(data.data(), data.size());
        state.finish(digest.data());
        wipe(&state, sizeof state);
    } else {
        SHA256(data.data(), data.size(), digest.data());
    }
    return digest;
}

Sha256Digest sha256(std::string_view data) {
    return sha256(bytes_of(data));
}

// --- Randomness and comparison -----------------------------------------------------------------

std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            wipe(out.data(), out.size());
            return std::unexpected(CryptoError::RandomnessUnavailable);
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<SecureBuffer, CryptoError> random_bytes(std::size_t n) {
    SecureBuffer buffer(n);
    if (auto filled = fill_random(buffer.span()); !filled) {
        return std::unexpected(filled.error());
    }
    return buffer;
}

bool constant_time_equal(Bytes a, Bytes b) {
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    sodium_ready();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Ripemd160Digest ripemd160(Bytes data) {
    Ripemd160Digest digest{};
    auto hash = Botan::HashFunction::create_or_throw("RIPEMD-160");
    hash->update(data.data(), data.size());
    hash->final(digest.data());
    return digest;
}

Sha256Digest hmac_sha256(Bytes key, Bytes data) {
    sodium_ready();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    Sha256Digest mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    wipe(&state, sizeof state);
    return mac;
}

std::expected<SecureBuffer, CryptoError>
pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations, std::size_t out_len) {
    if (iterations == 0 || out_len == 0) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    return guarded(CryptoError::LibraryFailure, [&]() -> std::expected<SecureBuffer, CryptoError> {
        auto family = Botan::PasswordHashFamily::create_or_throw("PBKDF2(SHA-256)");
        auto pbkdf = family->from_params(iterations);
        SecureBuffer out(out_len);
        pbkdf->derive_key(out.data(), out.size(), reinterpret_cast<const char*>(password.data()),
                          password.size(), salt.data(), salt.size());
        return out;
    });
}

// --- AES-256-GCM -------------------------------------------------------------------------------

namespace {

std::unique_ptr<Botan::AEAD_Mode> started_gcm(Botan::Cipher_Dir direction, Bytes key, Bytes nonce,
                                              Bytes associated_data) {
    auto mode = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", direction);
    mode->set_key(key.data(), key.size());
    mode->set_associated_data(associated_data.data(), associated_data.size());
    mode->start(nonce.data(), nonce.size());
    return mode;
}

// Runs the mode over `text` in place: the whole batches directly, the short rest
// with the tag through the library's own final buffer. `tag` is what follows
// the text in the final buffer (nothing when sealing, the tag when opening); the
// output of the final step lands at text's end.
void gcm_in_place(Botan::AEAD_Mode& mode, std::span<std::uint8_t> text, Bytes tag,
                  std::span<std::uint8_t> out_tail) {
    const std::size_t granularity = mode.update_granularity();
    const std::size_t bulk = text.size() - text.size() % granularity;
    if (bulk != 0) {
        mode.process(text.data(), bulk);
    }
    Botan::secure_vector<std::uint8_t> last(text.begin() + static_cast<std::ptrdiff_t>(bulk),
                                            text.end());
    last.insert(last.end(), tag.begin(), tag.end());
    mode.finish(last);
    std::copy(last.begin(), last.end(), out_tail.begin() + static_cast<std::ptrdiff_t>(bulk));
}

} // namespace

std::expected<void, CryptoError> aes256_gcm_encrypt_into(Bytes key, Bytes nonce, Bytes plaintext,
                                                         Bytes associated_data,
                                                         std::span<std::uint8_t> out) {
    if (key.size() != aes256_gcm_key_size || nonce.size() != aes256_gcm_nonce_size ||
        out.size() != plaintext.size() + aes256_gcm_tag_size) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    // Sealed where it will stay: the plaintext is copied in once and turned into
    // ciphertext there, and wiped should the library fail midway.
    if (!plaintext.empty()) {
        std::memcpy(out.data(), plaintext.data(), plaintext.size());
    }
    auto sealed = guarded(CryptoError::LibraryFailure, [&]() -> std::expected<void, CryptoError> {
        auto mode = started_gcm(Botan::ENCRYPTION, key, nonce, associated_data);
        gcm_in_place(*mode, out.first(plaintext.size()), {}, out);
        return {};
    });
    if (!sealed) {
        wipe(out.data(), out.size());
    }
    return sealed;
}

std::expected<std::vector<std::uint8_t>, CryptoError>
aes256_gcm_encrypt(Bytes key, Bytes nonce, Bytes plaintext, Bytes associated_data) {
    if (key.size() != aes256_gcm_key_size || nonce.size() != aes256_gcm_nonce_size) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    std::vector<std::uint8_t> out(plaintext.size() + aes256_gcm_tag_size);
    if (auto sealed = aes256_gcm_encrypt_into(key, nonce, plaintext, associated_data, out);
        !sealed) {
        return std::unexpected(sealed.error());
    }
    return out;
}

std::expected<SecureBuffer, CryptoError>
aes256_gcm_decrypt(Bytes key, Bytes nonce, Bytes ciphertext_and_tag, Bytes associated_data) {
    if (key.size() != aes256_gcm_key_size || nonce.size() != aes256_gcm_nonce_size ||
        ciphertext_and_tag.size() < aes256_gcm_tag_size) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    const std::size_t text_size = ciphertext_and_tag.size() - aes256_gcm_tag_size;
    // Opened in the buffer that is returned; on a wrong tag it is dropped, and wiped.
    SecureBuffer out(ciphertext_and_tag.first(text_size));
    auto opened = guarded(CryptoError::DecryptionFailed, [&]() -> std::expected<void, CryptoError> {
        auto mode = started_gcm(Botan::DECRYPTION, key, nonce, associated_data);
        gcm_in_place(*mode, out.span(), ciphertext_and_tag.subspan(text_size), out.span());
        return {};
    });
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return out;
}

// --- Ed25519 -----------------------------------------------------------------------------------

std::expected<Ed25519KeyPair, CryptoError> ed25519_keypair_from_seed(Bytes seed) {
    if (seed.size() != crypto_sign_SEEDBYTES) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    if (!sodium_ready()) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    Ed25519PublicKey public_key{};
    SecureBuffer secret_key(crypto_sign_SECRETKEYBYTES);
    if (crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()) != 0) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    return Ed25519KeyPair(public_key, std::move(secret_key));
}

std::expected<Ed25519KeyPair, CryptoError> ed25519_generate() {
    auto seed = random_bytes(crypto_sign_SEEDBYTES);
    if (!seed) {
        return std::unexpected(seed.error());
    }
    return ed25519_keypair_from_seed(*seed);
}

Ed25519Signature ed25519_sign(const Ed25519KeyPair& keypair, Bytes message) {
    sodium_ready();
    Ed25519Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         keypair.secret_key_.data());
    return signature;
}

bool ed25519_verify_strict(Bytes public_key, Bytes message, Bytes signature) {
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES ||
        !sodium_ready()) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

namespace {

// S of a signature, little-endian, is below the group order L.
bool ed25519_scalar_is_canonical(Bytes scalar) {
    static constexpr std::array<std::uint8_t, 32> order = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    for (std::size_t i = order.size(); i-- > 0;) {
        if (scalar[i] != order[i]) {
            return scalar[i] < order[i];
        }
    }
    return false;
}

} // namespace

bool ed25519_verify(Bytes public_key, Bytes message, Bytes signature) {
    if (public_key.size() != 32 || signature.size() != 64 ||
        !ed25519_scalar_is_canonical(signature.subspan(32)) ||
        !ed25519_public_key_is_point(public_key)) {
        return false;
    }
    try {
        const Botan::Ed25519_PublicKey key(
            std::vector<std::uint8_t>(public_key.begin(), public_key.end()));
        Botan::PK_Verifier verifier(key, "Pure");
        return verifier.verify_message(message.data(), message.size(), signature.data(),
                                       signature.size());
    } catch (const std::exception&) {
        return false;
    }
}

bool ed25519_public_key_is_valid(Bytes public_key) {
    if (public_key.size() != crypto_core_ed25519_BYTES || !sodium_ready()) {
        return false;
    }
    return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_public_key_is_point(Bytes public_key) {
    if (public_key.size() != 32) {
        return false;
    }
    // The encoding is little-endian y with the sign of x in the top bit; BigInt reads
    // big-endian.
    std::array<std::uint8_t, 32> big_endian{};
    for (std::size_t i = 0; i < 32; ++i) {
        big_endian[i] = public_key[31 - i];
    }
    const bool x_odd = (big_endian[0] & 0x80) != 0;
    big_endian[0] &= 0x7f;
    try {
        const Botan::BigInt p = (Botan::BigInt(1) << 255) - 19;
        const Botan::BigInt y(big_endian.data(), big_endian.size());
        if (y >= p) {
            return false;
        }
        // x^2 = (y^2 - 1) / (d y^2 + 1) with d = -121665 / 121666.
        const Botan::BigInt d = ((p - 121665) * Botan::inverse_mod(Botan::BigInt(121666), p)) % p;
        const Botan::BigInt y2 = (y * y) % p;
        const Botan::BigInt u = (y2 + p - 1) % p;
        const Botan::BigInt v = (d * y2 + 1) % p;
        const Botan::BigInt x2 = (u * Botan::inverse_mod(v, p)) % p;
        if (x2.is_zero()) {
            return !x_odd;
        }
        return Botan::power_mod(x2, (p - 1) >> 1, p) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

// --- ECDSA P-256 -------------------------------------------------------------------------------

namespace {

constexpr std::size_t p256_scalar_size = 32;

std::expected<Botan::BigInt, CryptoError> p256_scalar(Bytes scalar) {
    if (scalar.size() != p256_scalar_size) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    Botan::BigInt x = Botan::BigInt::decode(scalar.data(), scalar.size());
    // Botan makes a random key from a zero scalar, so the range is checked here.
    if (x.is_zero() || x >= p256_group().get_order()) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    return x;
}

std::expected<Botan::ECDSA_PrivateKey, CryptoError> p256_botan_private(const P256PrivateKey& key) {
    auto x = p256_scalar(key.scalar);
    if (!x) {
        return std::unexpected(x.error());
    }
    return Botan::ECDSA_PrivateKey(botan_rng(), p256_group(), *x);
}

P256PrivateKey p256_from_botan(const Botan::ECDSA_PrivateKey& key) {
    auto bytes = Botan::BigInt::encode_1363(key.private_value(), p256_scalar_size);
    P256PrivateKey out{SecureBuffer(Bytes(bytes.data(), bytes.size()))};
    out.scalar.lock_in_memory();
    return out;
}

P256PublicKey p256_point_bytes(const Botan::PointGFp& point) {
    auto encoded = point.encode(Botan::PointGFp::UNCOMPRESSED);
    P256PublicKey out{};
    std::copy(encoded.begin(), encoded.end(), out.begin());
    return out;
}

Botan::ECDSA_PublicKey p256_botan_public(const P256PublicKey& key) {
    return Botan::ECDSA_PublicKey(p256_group(), p256_group().OS2ECP(key.data(), key.size()));
}

std::expected<P256Signature, CryptoError> p256_sign(const P256PrivateKey& key, Bytes input,
                                                    const char* emsa) {
    auto botan_key = p256_botan_private(key);
    if (!botan_key) {
        return std::unexpected(botan_key.error());
    }
    return guarded(CryptoError::LibraryFailure, [&]() -> std::expected<P256Signature, CryptoError> {
        Botan::PK_Signer signer(*botan_key, botan_rng(), emsa, Botan::IEEE_1363);
        auto signature = signer.sign_message(input.data(), input.size(), botan_rng());
        if (signature.size() != std::tuple_size_v<P256Signature>) {
            return std::unexpected(CryptoError::LibraryFailure);
        }
        P256Signature out{};
        std::copy(signature.begin(), signature.end(), out.begin());
        return out;
    });
}

bool p256_verify(const P256PublicKey& key, Bytes input, Bytes signature, const char* emsa) {
    if (signature.size() != std::tuple_size_v<P256Signature>) {
        return false;
    }
    try {
        auto public_key = p256_botan_public(key);
        Botan::PK_Verifier verifier(public_key, emsa, Botan::IEEE_1363);
        return verifier.verify_message(input.data(), input.size(), signature.data(),
                                       signature.size());
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::expected<P256PrivateKey, CryptoError> p256_generate() {
    try {
        Botan::ECDSA_PrivateKey key(botan_rng(), p256_group());
        return p256_from_botan(key);
    } catch (const std::exception&) {
        return std::unexpected(CryptoError::RandomnessUnavailable);
    }
}

std::expected<P256PrivateKey, CryptoError> p256_private_key_from_scalar(Bytes scalar) {
    auto x = p256_scalar(scalar);
    if (!x) {
        return std::unexpected(x.error());
    }
    P256PrivateKey key{SecureBuffer(scalar)};
    key.scalar.lock_in_memory(); // held while the key signs
    return key;
}

std::expected<P256PrivateKey, CryptoError> p256_private_key_from_pkcs8(Bytes der) {
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<P256PrivateKey, CryptoError> {
        Botan::DataSource_Memory source(der.data(), der.size());
        auto key = Botan::PKCS8::load_key(source);
        const auto* ecdsa = dynamic_cast<const Botan::ECDSA_PrivateKey*>(key.get());
        if (ecdsa == nullptr || ecdsa->domain() != p256_group()) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        auto loaded = p256_from_botan(*ecdsa);
        if (!p256_scalar(loaded.scalar)) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        return loaded;
    });
}

std::expected<SecureBuffer, CryptoError> p256_private_key_to_pkcs8(const P256PrivateKey& key) {
    auto botan_key = p256_botan_private(key);
    if (!botan_key) {
        return std::unexpected(botan_key.error());
    }
    return guarded(CryptoError::LibraryFailure, [&]() -> std::expected<SecureBuffer, CryptoError> {
        auto der = Botan::PKCS8::BER_encode(*botan_key);
        return SecureBuffer(Bytes(der.data(), der.size()));
    });
}

std::expected<P256PublicKey, CryptoError> p256_public_key(const P256PrivateKey& key) {
    auto botan_key = p256_botan_private(key);
    if (!botan_key) {
        return std::unexpected(botan_key.error());
    }
    return p256_point_bytes(botan_key->public_point());
}

std::expected<P256PublicKey, CryptoError> p256_public_key_from_sec1(Bytes point) {
    if (point.size() != std::tuple_size_v<P256PublicKey> || point[0] != 0x04) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<P256PublicKey, CryptoError> {
        auto decoded = p256_group().OS2ECP(point.data(), point.size());
        if (decoded.is_zero() || !decoded.on_the_curve()) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        return p256_point_bytes(decoded);
    });
}

std::expected<P256PublicKey, CryptoError> p256_public_key_from_spki(Bytes der) {
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<P256PublicKey, CryptoError> {
        Botan::DataSource_Memory source(der.data(), der.size());
        std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
        const auto* ecdsa = dynamic_cast<const Botan::ECDSA_PublicKey*>(key.get());
        if (ecdsa == nullptr || ecdsa->domain() != p256_group()) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        return p256_point_bytes(ecdsa->public_point());
    });
}

std::expected<std::vector<std::uint8_t>, CryptoError>
p256_public_key_to_spki(const P256PublicKey& key) {
    return guarded(CryptoError::InvalidKey,
                   [&]() -> std::expected<std::vector<std::uint8_t>, CryptoError> {
                       return Botan::X509::BER_encode(p256_botan_public(key));
                   });
}

std::expected<P256Signature, CryptoError> p256_sign_message(const P256PrivateKey& key,
                                                            Bytes message) {
    return p256_sign(key, message, "EMSA1(SHA-256)");
}

std::expected<P256Signature, CryptoError> p256_sign_digest(const P256PrivateKey& key,
                                                           Bytes digest) {
    if (digest.size() != std::tuple_size_v<Sha256Digest>) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    // Raw with the hash named keeps the RFC 6979 nonce on HMAC-SHA-256, as when signing the
    // message itself.
    return p256_sign(key, digest, "Raw(SHA-256)");
}

std::expected<std::vector<std::uint8_t>, CryptoError>
p256_signature_to_der(const P256Signature& signature) {
    return guarded(
        CryptoError::LibraryFailure,
        [&]() -> std::expected<std::vector<std::uint8_t>, CryptoError> {
            Botan::BigInt r = Botan::BigInt::decode(signature.data(), 32);
            Botan::BigInt s = Botan::BigInt::decode(signature.data() + 32, 32);
            std::vector<std::uint8_t> der;
            Botan::DER_Encoder(der).start_cons(Botan::SEQUENCE).encode(r).encode(s).end_cons();
            return der;
        });
}

std::expected<P256Signature, CryptoError> p256_signature_from_der(Bytes der) {
    return guarded(
        CryptoError::InvalidSignatureEncoding, [&]() -> std::expected<P256Signature, CryptoError> {
            Botan::BigInt r;
            Botan::BigInt s;
            Botan::BER_Decoder(der.data(), der.size())
                .start_cons(Botan::SEQUENCE)
                .decode(r)
                .decode(s)
                .end_cons()
                .verify_end();
            if (!r.is_positive() || !s.is_positive() || r.is_zero() || s.is_zero() ||
                r.bytes() > 32 || s.bytes() > 32) {
                return std::unexpected(CryptoError::InvalidSignatureEncoding);
            }
            P256Signature out{};
            r.binary_encode(out.data(), 32);
            s.binary_encode(out.data() + 32, 32);
            // BER allows several texts for one value; only the DER one is taken.
            auto again = p256_signature_to_der(out);
            if (!again || !std::equal(again->begin(), again->end(), der.begin(), der.end())) {
                return std::unexpected(CryptoError::InvalidSignatureEncoding);
            }
            return out;
        });
}

bool p256_verify_message(const P256PublicKey& key, Bytes message, Bytes signature) {
    return p256_verify(key, message, signature, "EMSA1(SHA-256)");
}

bool p256_verify_message_der(const P256PublicKey& key, Bytes message, Bytes der) {
    auto signature = p256_signature_from_der(der);
    return signature && p256_verify_message(key, message, *signature);
}

bool p256_verify_digest(const P256PublicKey& key, Bytes digest, Bytes signature) {
    if (digest.size() != std::tuple_size_v<Sha256Digest>) {
        return false;
    }
    return p256_verify(key, digest, signature, "Raw(SHA-256)");
}

bool p256_verify_digest_der(const P256PublicKey& key, Bytes digest, Bytes der) {
    auto signature = p256_signature_from_der(der);
    return signature && p256_verify_digest(key, digest, *signature);
}

// --- ECDSA secp256k1 ---------------------------------------------------------------------------

bool secp256k1_private_key_is_valid(Bytes private_key) {
    return private_key.size() == 32 &&
           secp256k1_ec_seckey_verify(secp256k1_ctx(), private_key.data()) == 1;
}

std::expected<std::vector<std::uint8_t>, CryptoError> secp256k1_public_key(Bytes private_key,
                                                                           bool compressed) {
    if (!secp256k1_private_key_is_valid(private_key)) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_create(secp256k1_ctx(), &point, private_key.data()) != 1) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    std::vector<std::uint8_t> out(compressed ? 33 : 65);
    std::size_t length = out.size();
    secp256k1_ec_pubkey_serialize(secp256k1_ctx(), out.data(), &length, &point,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    out.resize(length);
    return out;
}

std::expected<Secp256k1Signature, CryptoError> secp256k1_sign_digest(Bytes private_key,
                                                                     Bytes digest) {
    if (digest.size() != 32) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    if (!secp256k1_private_key_is_valid(private_key)) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    // The library's default nonce is RFC 6979 and its signatures are always low-S.
    secp256k1_ecdsa_signature signature;
    if (secp256k1_ecdsa_sign(secp256k1_ctx(), &signature, digest.data(), private_key.data(),
                             nullptr, nullptr) != 1) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    Secp256k1Signature out{};
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_ctx(), out.data(), &signature);
    return out;
}

bool secp256k1_verify_digest(Bytes public_key, Bytes digest, Bytes signature) {
    if (digest.size() != 32 || signature.size() != 64 ||
        (public_key.size() != 33 && public_key.size() != 65)) {
        return false;
    }
    secp256k1_pubkey point;
    secp256k1_ecdsa_signature parsed;
    if (secp256k1_ec_pubkey_parse(secp256k1_ctx(), &point, public_key.data(), public_key.size()) !=
            1 ||
        secp256k1_ecdsa_signature_parse_compact(secp256k1_ctx(), &parsed, signature.data()) != 1) {
        return false;
    }
    // Verification refuses high-S on its own; no normalising here.
    return secp256k1_ecdsa_verify(secp256k1_ctx(), &parsed, digest.data(), &point) == 1;
}

// --- RSA ---------------------------------------------------------------------------------------

namespace {

constexpr std::size_t rsa_min_bits = 2048;
constexpr std::size_t rsa_max_bits = 16384;

std::unique_ptr<Botan::RSA_PrivateKey> rsa_load_private(Bytes der) {
    Botan::DataSource_Memory source(der.data(), der.size());
    auto key = Botan::PKCS8::load_key(source);
    auto* rsa = dynamic_cast<Botan::RSA_PrivateKey*>(key.get());
    if (rsa == nullptr || !rsa->check_key(botan_rng(), false)) {
        return nullptr;
    }
    key.release();
    return std::unique_ptr<Botan::RSA_PrivateKey>(rsa);
}

std::unique_ptr<Botan::RSA_PublicKey> rsa_load_public(Bytes der) {
    Botan::DataSource_Memory source(der.data(), der.size());
    std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
    auto* rsa = dynamic_cast<Botan::RSA_PublicKey*>(key.get());
    if (rsa == nullptr || !rsa->check_key(botan_rng(), false)) {
        return nullptr;
    }
    key.release();
    return std::unique_ptr<Botan::RSA_PublicKey>(rsa);
}

} // namespace

std::expected<RsaKeyPair, CryptoError> rsa_generate(std::size_t bits) {
    if (bits < rsa_min_bits || bits > rsa_max_bits) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    return guarded(CryptoError::LibraryFailure, [&]() -> std::expected<RsaKeyPair, CryptoError> {
        Botan::RSA_PrivateKey key(botan_rng(), bits);
        auto private_der = Botan::PKCS8::BER_encode(key);
        return RsaKeyPair{SecureBuffer(Bytes(private_der.data(), private_der.size())),
                          Botan::X509::BER_encode(key)};
    });
}

std::expected<std::vector<std::uint8_t>, CryptoError>
rsa_public_key_from_private(Bytes private_key_pkcs8) {
    return guarded(CryptoError::InvalidKey,
                   [&]() -> std::expected<std::vector<std::uint8_t>, CryptoError> {
                       auto key = rsa_load_private(private_key_pkcs8);
                       if (!key) {
                           return std::unexpected(CryptoError::InvalidKey);
                       }
                       return Botan::X509::BER_encode(*key);
                   });
}

std::expected<std::size_t, CryptoError> rsa_public_key_bits(Bytes public_key_spki) {
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<std::size_t, CryptoError> {
        auto key = rsa_load_public(public_key_spki);
        if (!key) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        return key->key_length();
    });
}

std::expected<RsaPublicShape, CryptoError> rsa_public_key_shape(Bytes public_key_spki) {
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<RsaPublicShape, CryptoError> {
        auto key = rsa_load_public(public_key_spki);
        if (!key) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        // The loader also takes PEM text and ignores bytes after the key; only
        // the one DER encoding of the key, filling the input, is a key here.
        const auto der = Botan::X509::BER_encode(*key);
        if (!std::ranges::equal(der, public_key_spki)) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        return RsaPublicShape{.modulus_bits = key->get_n().bits(),
                              .exponent_is_65537 = key->get_e() == Botan::BigInt(65537)};
    });
}

std::expected<std::vector<std::uint8_t>, CryptoError> rsa_oaep_sha256_encrypt(Bytes public_key_spki,
                                                                              Bytes plaintext) {
    std::unique_ptr<Botan::RSA_PublicKey> key;
    try {
        key = rsa_load_public(public_key_spki);
    } catch (const std::exception&) {
    }
    if (!key) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    return guarded(CryptoError::LibraryFailure,
                   [&]() -> std::expected<std::vector<std::uint8_t>, CryptoError> {
                       Botan::PK_Encryptor_EME encryptor(*key, botan_rng(), "OAEP(SHA-256)");
                       if (plaintext.size() > encryptor.maximum_input_size()) {
                           return std::unexpected(CryptoError::InvalidLength);
                       }
                       return encryptor.encrypt(plaintext.data(), plaintext.size(), botan_rng());
                   });
}

std::expected<SecureBuffer, CryptoError> rsa_oaep_sha256_decrypt(Bytes private_key_pkcs8,
                                                                 Bytes ciphertext) {
    std::unique_ptr<Botan::RSA_PrivateKey> key;
    try {
        key = rsa_load_private(private_key_pkcs8);
    } catch (const std::exception&) {
    }
    if (!key) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    return guarded(CryptoError::DecryptionFailed,
                   [&]() -> std::expected<SecureBuffer, CryptoError> {
                       Botan::PK_Decryptor_EME decryptor(*key, botan_rng(), "OAEP(SHA-256)");
                       auto plaintext = decryptor.decrypt(ciphertext.data(), ciphertext.size());
                       return SecureBuffer(Bytes(plaintext.data(), plaintext.size()));
                   });
}

} // namespace corvanthel::crypto
