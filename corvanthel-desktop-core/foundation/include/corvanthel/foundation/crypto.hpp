// All cryptography of the system: a zeroising buffer for secrets, SHA-256, RIPEMD-160,
// HMAC-SHA-256, PBKDF2, AES-256-GCM, system randomness, constant-time comparison, Ed25519,
// ECDSA over P-256 and secp256k1, and RSA-OAEP. No other module includes a crypto library's
// headers; failures come back as `CryptoError` values, never as exceptions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanthel::crypto {

using Bytes = std::span<const std::uint8_t>;

// Views text as its bytes, for the functions below that take `Bytes`.
[[nodiscard]] inline Bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class CryptoError : std::uint8_t {
    InvalidKey,
    InvalidSignatureEncoding,
    DecryptionFailed,
    InvalidLength,
    RandomnessUnavailable,
    LibraryFailure,
};

[[nodiscard]] std::string_view message(CryptoError error);

// Owns bytes that must not outlive their use: the bytes are overwritten with zeros when the
// buffer is destroyed, cleared, reallocated or moved from.
class SecureBuffer {
  public:
    SecureBuffer() = default;
    // `size` zero bytes.
    explicit SecureBuffer(std::size_t size);
    explicit SecureBuffer(Bytes bytes);
    explicit SecureBuffer(std::string_view text);
    ~SecureBuffer();

    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    // A deliberate copy; plain copying is refused so secrets are not duplicated by accident.
    [[nodiscard]] SecureBuffer clone() const;

    [[nodiscard]] std::uint8_t* data() { return data_; }
    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::span<std::uint8_t> span() { return {data_, size_}; }
    [[nodiscard]] Bytes span() const { return {data_, size_}; }
    [[nodiscard]] std::string_view view() const {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    // Lets a buffer be passed wherever `Bytes` is taken.
    operator Bytes() const { return span(); } // NOLINT(google-explicit-constructor)

    // Growing adds zero bytes; shrinking wipes the dropped tail.
    void resize(std::size_t size);
    // Grows without zeroing, for bytes the caller overwrites at once (a read
    // fills them); they are wiped on release like the rest.
    void resize_for_overwrite(std::size_t size);
    void append(Bytes bytes);
    void append(std::string_view text);
    // Wipes and releases the bytes.
    void clear();
    // Moves the bytes to pages of their own that are locked in memory (never
    // swapped out), for keys that outlive a single step; they stay locked as the
    // buffer grows, and are wiped and unlocked on release. False when the system
    // refuses the lock: the bytes are then kept as before.
    bool lock_in_memory();
    [[nodiscard]] bool locked_in_memory() const { return locked_; }
    // Room for `capacity` bytes, so appending up to it moves nothing.
    void reserve(std::size_t capacity);

  private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool locked_ = false;
};

// Overwrites the bytes with zeros in a way the optimiser may not drop, unlike a
// memset or std::fill of memory that is about to be released. For secrets that
// had to pass through an ordinary string or vector.
void wipe(void* data, std::size_t size) noexcept;
template <typename Container> void wipe(Container& bytes) noexcept {
    wipe(std::data(bytes), std::size(bytes) * sizeof(*std::data(bytes)));
}

// --- Hashes and MACs ---------------------------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ripemd160Digest = std::array<std::uint8_t, 20>;

[[nodiscard]] Sha256Digest sha256(Bytes data);
[[nodiscard]] Sha256Digest sha256(std::string_view data);

// Incremental SHA-256; `finish` ends the hasher (a later `update` starts a fresh digest).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(Bytes data);
    Sha256& update(std::string_view data);
    [[nodiscard]] Sha256Digest finish();
    // The digest of what was fed so far followed by `tail`, leaving this hasher as it
    // was: many texts sharing one long prefix hash the prefix once.
    [[nodiscard]] Sha256Digest finish_with(Bytes tail) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

[[nodiscard]] Ripemd160Digest ripemd160(Bytes data);

// Keys of any length (longer than the block are hashed first).
[[nodiscard]] Sha256Digest hmac_sha256(Bytes key, Bytes data);

// InvalidLength when iterations or out_len is zero.
[[nodiscard]] std::expected<SecureBuffer, CryptoError>
pbkdf2_hmac_sha256(Bytes password, Bytes salt, std::uint32_t iterations, std::size_t out_len);

// --- AES-256-GCM -------------------------------------------------------------------------------

inline constexpr std::size_t aes256_gcm_key_size = 32;
inline constexpr std::size_t aes256_gcm_nonce_size = 12;
inline constexpr std::size_t aes256_gcm_tag_size = 16;

// Returns ciphertext || 16-byte tag. InvalidLength for a key that is not 32 bytes or a nonce
// that is not 12 bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError>
aes256_gcm_encrypt(Bytes key, Bytes nonce, Bytes plaintext, Bytes associated_data = {});
// The same into `out`, which must be exactly the plaintext's size plus the tag (else
// InvalidLength), so a caller can seal into a part of a buffer of its own.
[[nodiscard]] std::expected<void, CryptoError> aes256_gcm_encrypt_into(Bytes key, Bytes nonce,
                                                                       Bytes plaintext,
                                                                       Bytes associated_data,
                                                                       std::span<std::uint8_t> out);

// Takes ciphertext || tag. DecryptionFailed when the tag does not authenticate.
[[nodiscard]] std::expected<SecureBuffer, CryptoError>
aes256_gcm_decrypt(Bytes key, Bytes nonce, Bytes ciphertext_and_tag, Bytes associated_data = {});

// --- Randomness and comparison -----------------------------------------------------------------

// From the kernel's random source.
[[nodiscard]] std::expected<SecureBuffer, CryptoError> random_bytes(std::size_t n);
[[nodiscard]] std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);

// Time depends only on the lengths; different lengths compare unequal.
[[nodiscard]] bool constant_time_equal(Bytes a, Bytes b);

// --- Ed25519 -----------------------------------------------------------------------------------

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Made only by the functions below, so a key pair always holds a matching seed and public key.
class Ed25519KeyPair {
  public:
    [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_key_; }
    // The 32-byte seed the pair was derived from.
    [[nodiscard]] Bytes seed() const { return secret_key_.span().first(32); }

  private:
    Ed25519KeyPair(const Ed25519PublicKey& public_key, SecureBuffer secret_key)
        : public_key_(public_key), secret_key_(std::move(secret_key)) {}
    friend std::expected<Ed25519KeyPair, CryptoError> ed25519_keypair_from_seed(Bytes seed);
    friend Ed25519Signature ed25519_sign(const Ed25519KeyPair& keypair, Bytes message);

    Ed25519PublicKey public_key_;
    // seed || public key, as libsodium keeps it.
    SecureBuffer secret_key_;
};

// InvalidLength unless the seed is 32 bytes.
[[nodiscard]] std::expected<Ed25519KeyPair, CryptoError> ed25519_keypair_from_seed(Bytes seed);
[[nodiscard]] std::expected<Ed25519KeyPair, CryptoError> ed25519_generate();
[[nodiscard]] Ed25519Signature ed25519_sign(const Ed25519KeyPair& keypair, Bytes message);
// Refuses a non-canonical S, a small-order R, and a non-canonical or small-order public key;
// wrong lengths are false.
[[nodiscard]] bool ed25519_verify_strict(Bytes public_key, Bytes message, Bytes signature);
// Verification as RFC 8032 gives it: S must be below the group order, and nothing else is
// refused beyond an undecodable key (a small-order key or R verifies when the equation holds);
// wrong lengths are false. For signatures of peers that verify this way.
[[nodiscard]] bool ed25519_verify(Bytes public_key, Bytes message, Bytes signature);
// True for a 32-byte canonical encoding of a point of the main subgroup that is not of small
// order.
[[nodiscard]] bool ed25519_public_key_is_valid(Bytes public_key);
// True for 32 bytes that decode to a point of the curve (RFC 8032 decoding: y below p and a
// square root for x), small-order and mixed-order points included.
[[nodiscard]] bool ed25519_public_key_is_point(Bytes public_key);

// --- ECDSA P-256 -------------------------------------------------------------------------------

// Big-endian scalar, 32 bytes, in [1, n-1].
struct P256PrivateKey {
    SecureBuffer scalar;
};
// Uncompressed SEC1 point: 0x04 || X || Y.
using P256PublicKey = std::array<std::uint8_t, 65>;
// r || s, each 32 bytes big-endian.
using P256Signature = std::array<std::uint8_t, 64>;

[[nodiscard]] std::expected<P256PrivateKey, CryptoError> p256_generate();
// InvalidKey unless 32 bytes in [1, n-1].
[[nodiscard]] std::expected<P256PrivateKey, CryptoError> p256_private_key_from_scalar(Bytes scalar);
[[nodiscard]] std::expected<P256PrivateKey, CryptoError> p256_private_key_from_pkcs8(Bytes der);
[[nodiscard]] std::expected<SecureBuffer, CryptoError>
p256_private_key_to_pkcs8(const P256PrivateKey& key);

[[nodiscard]] std::expected<P256PublicKey, CryptoError> p256_public_key(const P256PrivateKey& key);
// Checks the point is on the curve; only the 65-byte uncompressed form is taken.
[[nodiscard]] std::expected<P256PublicKey, CryptoError> p256_public_key_from_sec1(Bytes point);
[[nodiscard]] std::expected<P256PublicKey, CryptoError> p256_public_key_from_spki(Bytes der);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError>
p256_public_key_to_spki(const P256PublicKey& key);

// SHA-256 of the message, deterministic nonce (RFC 6979); s is not normalised.
[[nodiscard]] std::expected<P256Signature, CryptoError> p256_sign_message(const P256PrivateKey& key,
                                                                          Bytes message);
// Signs a SHA-256 digest already computed (32 bytes); same result as signing the message.
[[nodiscard]] std::expected<P256Signature, CryptoError> p256_sign_digest(const P256PrivateKey& key,
                                                                         Bytes digest);

// DER SEQUENCE { INTEGER r, INTEGER s }.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError>
p256_signature_to_der(const P256Signature& signature);
// Strict DER only; InvalidSignatureEncoding otherwise.
[[nodiscard]] std::expected<P256Signature, CryptoError> p256_signature_from_der(Bytes der);

// `signature` is r || s (64 bytes); the _der forms take DER.
[[nodiscard]] bool p256_verify_message(const P256PublicKey& key, Bytes message, Bytes signature);
[[nodiscard]] bool p256_verify_message_der(const P256PublicKey& key, Bytes message, Bytes der);
[[nodiscard]] bool p256_verify_digest(const P256PublicKey& key, Bytes digest, Bytes signature);
[[nodiscard]] bool p256_verify_digest_der(const P256PublicKey& key, Bytes digest, Bytes der);

// --- ECDSA secp256k1 ---------------------------------------------------------------------------

using Secp256k1Signature = std::array<std::uint8_t, 64>;

// True for 32 bytes in [1, n-1].
[[nodiscard]] bool secp256k1_private_key_is_valid(Bytes private_key);
// 33 bytes compressed or 65 bytes uncompressed.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError>
secp256k1_public_key(Bytes private_key, bool compressed = true);
// Signs a 32-byte digest as is: RFC 6979 nonce, low-S, compact r || s.
[[nodiscard]] std::expected<Secp256k1Signature, CryptoError>
secp256k1_sign_digest(Bytes private_key, Bytes digest);
// Takes a 33- or 65-byte public key; refuses a high-S signature.
[[nodiscard]] bool secp256k1_verify_digest(Bytes public_key, Bytes digest, Bytes signature);

// --- RSA ---------------------------------------------------------------------------------------

struct RsaKeyPair {
    SecureBuffer private_key_pkcs8;
    std::vector<std::uint8_t> public_key_spki;
};

[[nodiscard]] std::expected<RsaKeyPair, CryptoError> rsa_generate(std::size_t bits);
// Loads the private key and gives its public key; InvalidKey when it does not load.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError>
rsa_public_key_from_private(Bytes private_key_pkcs8);
// Modulus size in bits; InvalidKey when the key does not load or is not RSA.
[[nodiscard]] std::expected<std::size_t, CryptoError> rsa_public_key_bits(Bytes public_key_spki);
// Modulus bits and whether the exponent is exactly 65537, for a one-size recipient rule;
// InvalidKey as above, and for anything but the key's DER form filling the input.
struct RsaPublicShape {
    std::size_t modulus_bits = 0;
    bool exponent_is_65537 = false;
};
[[nodiscard]] std::expected<RsaPublicShape, CryptoError>
rsa_public_key_shape(Bytes public_key_spki);
// OAEP with SHA-256 and MGF1-SHA-256, empty label.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, CryptoError>
rsa_oaep_sha256_encrypt(Bytes public_key_spki, Bytes plaintext);
[[nodiscard]] std::expected<SecureBuffer, CryptoError>
rsa_oaep_sha256_decrypt(Bytes private_key_pkcs8, Bytes ciphertext);

} // namespace corvanthel::crypto
