/*
 * Wraps libsodium and the kernel's random source: a byte buffer that erases what it held, SHA-256
 * in one call or in steps, random bytes and a comparison that does not leak where two values
 * differ. SecureBuffer owns one heap block, and each path that shrinks, replaces or frees it wipes
 * the bytes first. Random bytes are delivered in such a buffer. Library setup runs once, on first
 * use, through sodium_ready.
 */
#include "corvanthel/crypto.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace corvanthel::crypto {

namespace {

bool sodium_ready() {
    static std::once_flag once;
    static bool ready = false;
    // sodium_init returns 0 the first time, 1 if the library was already set up and -1 on failure,
    // so a result of 1 counts as ready too.
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

void wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) {
        // A plain memset just before a free may be dropped by the compiler; sodium_memzero is made
        // not to be.
        sodium_memzero(data, size);
    }
}

} // namespace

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
    // Reached only by a value outside the enum. The switch has no default, so the compiler can
    // warn when a new error lacks a case.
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
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    // The source must let go of the block, or both destructors would free it.
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    // Without this check, a self-move would wipe and free the data it is about to take.
    if (this != &other) {
        clear();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

SecureBuffer SecureBuffer::clone() const {
    return SecureBuffer(span());
}

void SecureBuffer::clear() {
    // Covers the whole capacity, not just the bytes in use.
    wipe(data_, capacity_);
    delete[] data_;
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void SecureBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    // Grows by at least half, so repeated appends do not copy each time: from a capacity of 100, a
    // request for 101 gives 150 and one for 400 gives 400.
    std::size_t grown = capacity_ + capacity_ / 2;
    std::size_t target = grown > capacity ? grown : capacity;
    // Allocates before touching the old block, so if new throws, the buffer still has its
    // contents.
    auto* fresh = new std::uint8_t[target]();
    if (size_ != 0) {
        std::memcpy(fresh, data_, size_);
    }
    wipe(data_, capacity_);
    delete[] data_;
    data_ = fresh;
    capacity_ = target;
}

// New bytes are zero. Shrinking wipes the cut-off tail but keeps the block, so the capacity stays
// the same.
void SecureBuffer::resize(std::size_t size) {
    if (size > size_) {
        reserve(size);
        std::memset(data_ + size_, 0, size - size_);
    } else {
        wipe(data_ + size, size_ - size);
    }
    size_ = size;
}

void SecureBuffer::append(Bytes bytes) {
    // Avoids a memcpy with null pointers when both sides are empty.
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

struct Sha256::State {
    crypto_hash_sha256_state state;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    sodium_ready();
    crypto_hash_sha256_init(&state_->state);
}

Sha256::~Sha256() {
    if (state_) {
        wipe(&state_->state, sizeof state_->state);
    }
}

// A moved-from hasher has no state. The destructor allows for that, and update and finish create a
// new state when they find none.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(Bytes data) {
    if (!state_) {
        state_ = std::make_unique<State>();
        crypto_hash_sha256_init(&state_->state);
    }
    crypto_hash_sha256_update(&state_->state, data.data(), data.size());
    return *this;
}

Sha256& Sha256::update(std::string_view data) {
    return update(bytes_of(data));
}

Sha256Digest Sha256::finish() {
    if (!state_) {
        state_ = std::make_unique<State>();
        crypto_hash_sha256_init(&state_->state);
    }
    Sha256Digest digest{};
    crypto_hash_sha256_final(&state_->state, digest.data());
    // Starts afresh, so the same object can hash another message; finish called again at once
    // gives the digest of empty input.
    crypto_hash_sha256_init(&state_->state);
    return digest;
}

Sha256Digest sha256(Bytes data) {
    sodium_ready();
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    return digest;
}

Sha256Digest sha256(std::string_view data) {
    return sha256(bytes_of(data));
}

// --- Randomness and comparison -----------------------------------------------------------------

std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues from where it
        // stopped. A signal that interrupts the call just means another try.
        ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // On failure the caller gets zeros, not a partly random result.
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
    // Only the contents are compared in constant time; a difference in length shows at once.
    if (a.size() != b.size()) {
        return false;
    }
    if (a.empty()) {
        return true;
    }
    sodium_ready();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace corvanthel::crypto
