/*
 * Provides hashing, randomness, authenticated encryption, signatures and RSA on top of Botan,
 * libsodium, OpenSSL and libsecp256k1, and hands results over as fixed-size arrays, vectors or
 * wiped buffers. Failures come back as error values or, from verifiers, as false, with Botan's
 * exceptions caught on the way. Secret storage is wiped on release and can be locked into memory.
 * A P-256 private key is held as a bare 32-byte scalar: OpenSSL does the arithmetic of signing and
 * verifying, while Botan reads and writes the PKCS#8, SPKI and DER forms.
 */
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
#include <botan/oids.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/pwdhash.h>
#include <botan/rsa.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>
// The EC_KEY signing entry points are deprecated in OpenSSL 3 but kept and working; they are
// the library's only way to sign with a nonce given by the caller.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <pthread.h>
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

// sodium_init returns 0 on success, 1 when it has already run and -1 on failure, hence the >= 0.
// call_once makes concurrent first callers wait, so ready is read after it is written. A failure
// is remembered and not tried again.
bool sodium_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    return ready;
}

// Botan builds its table of object identifiers the first time one is looked up, in a
// function whose frame alone takes half of a 64 KiB stack: a program started with a small
// stack limit ended there when its first key operation came a few calls deep. The table is
// built once, on a thread given a stack of its own.
void botan_tables_ready() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) {
            return;
        }
        pthread_t builder;
        // The stack is 1 MiB, sixteen times the 64 KiB case above. The && chain stops at the first
        // failure, so builder names a thread to join exactly when started is true. Without a
        // thread, the table is left for Botan to build on the calling thread at its first lookup.
        const bool started = pthread_attr_setstacksize(&attributes, std::size_t{1} << 20) == 0 &&
                             pthread_create(
                                 &builder, &attributes,
                                 [](void*) -> void* {
                                     // An exception leaving a thread's start function would end
                                     // the process, so whatever the lookup throws stops here. Its
                                     // result is not needed, as the lookup itself is what builds
                                     // the table.
                                     try {
                                         (void)Botan::OIDS::str2oid_or_empty("RSA");
                                     } catch (...) {
                                     }
                                     return nullptr;
                                 },
                                 nullptr) == 0;
        pthread_attr_destroy(&attributes);
        if (started) {
            // Joining inside call_once means the builder has finished when botan_tables_ready
            // returns, both for the first caller and for those that waited on it.
            pthread_join(builder, nullptr);
        }
    });
}

// Botan throws; each entry point below runs its Botan calls through this and turns any
// exception into an error value.
template <typename F> auto guarded(CryptoError on_failure, F&& body) -> decltype(body()) {
    // Comes before body so that its Botan calls find the table built. An error that body returns
    // passes through unchanged; on_failure stands for thrown ones.
    botan_tables_ready();
    try {
        return body();
    } catch (const Botan::Invalid_Authentication_Tag&) {
        // This handler must stay ahead of the std::exception one, which would also match a tag
        // failure and report on_failure instead.
        return std::unexpected(CryptoError::DecryptionFailed);
    } catch (const std::exception&) {
        return std::unexpected(on_failure);
    }
}

Botan::RandomNumberGenerator& botan_rng() {
    return Botan::system_rng();
}

// Built on first use and then shared. It readies the tables itself, so it does not depend on
// guarded having run before.
const Botan::EC_Group& p256_group() {
    botan_tables_ready();
    static const Botan::EC_Group group("secp256r1");
    return group;
}

// One context for the process, made on the first call and kept until exit. Randomising happens
// inside the initialiser, before another thread can see the pointer. After that the library
// functions used here take the context as const, so threads share it without a lock.
secp256k1_context* secp256k1_ctx() {
    static secp256k1_context* const context = [] {
        secp256k1_context* ctx =
            secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
        // Blinding against side channels; the context still works if randomness fails.
        std::array<std::uint8_t, 32> seed{};
        if (fill_random(seed)) {
            [[maybe_unused]] int randomized = secp256k1_context_randomize(ctx, seed.data());
        }
        // The seed determines the blinding, so it must not stay on the stack. It is wiped after a
        // failed fill as well.
        wipe(seed.data(), seed.size());
        return ctx;
    }();
    return context;
}

} // namespace

// sodium_memzero is used because an optimiser may drop a plain memset on memory that is about to
// be freed or go out of scope. Null or a size of zero does nothing, so an empty buffer needs no
// check by the caller.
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
    // Reached by a value that names no enumerator. Having no default in the switch lets the
    // compiler warn when an enumerator is added without a text.
    return "the cryptographic library failed";
}

// --- SecureBuffer ------------------------------------------------------------------------------

SecureBuffer::SecureBuffer(std::size_t size) {
    // Growing from empty goes through resize, which zeroes what it exposes, so a buffer made by
    // size reads as zeros until it is written.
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

// Takes over the storage together with its lock and leaves other empty and unlocked. Without
// resetting other, both destructors would release the same block. The bytes themselves stay where
// they are, so there is no second copy to wipe.
SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), locked_(other.locked_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
    other.locked_ = false;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    // clear() releases the present storage first. Without this check a self-move would wipe and
    // free the very bytes it is about to take over.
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
    // Rounds up to whole pages and gives one page for zero. With 4096-byte pages, 0 and 1 both
    // give 4096, 4096 stays 4096, and 4097 gives (4097 + 4095) / 4096 * 4096 = 8192.
    return ((capacity == 0 ? 1 : capacity) + page - 1) / page * page;
}

// capacity must be a multiple of the page size, as locked_capacity returns it, so that the lock
// covers this block's pages and no others. Null means that memory ran out or the system refused
// the lock, for example over its limit on locked memory; nothing is kept in that case.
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
    // Must come before free, since it zeroes the block and then unlocks its pages. capacity has to
    // be the value given to allocate_locked, or the wipe and the unlock would cover a different
    // range.
    sodium_munlock(data, capacity);
    std::free(data); // NOLINT(cppcoreguidelines-no-malloc)
}

} // namespace

// Moves the content into freshly locked pages instead of locking the present block, which may
// share its pages with other heap data. On failure the buffer is left as it was and stays usable,
// so a caller may go on without the lock. An empty buffer gets one locked page, ready for later
// appends.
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
    // The old copy is wiped once the new one is complete. Nothing from here on can fail, so
    // pointer, capacity and flag change together.
    wipe(data_, size_);
    delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
    locked_ = true;
    return true;
}

// The copy lands in ordinary storage: cloning a locked buffer gives an unlocked one until
// lock_in_memory is called on it.
SecureBuffer SecureBuffer::clone() const {
    return SecureBuffer(span());
}

// Bytes past size_ hold nothing of this buffer's: they were never written, or
// were wiped when the buffer shrank, so only the first size_ bytes need wiping.
void SecureBuffer::clear() {
    // The two kinds of storage come from different allocators, so locked_ decides between unlock
    // with free and wipe with delete[]. Afterwards the buffer is empty and unlocked and can be
    // filled again.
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
    // Grows by at least half, so that repeated appends copy less often: from 100, a request for
    // 120 gives 150 and one for 400 gives 400. Growth replaces data_, so pointers and spans taken
    // before it no longer hold.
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
        // new may throw. Until it returns, the locked storage is untouched and the content
        // survives. The new block must be released with delete[], which is why locked_ turns false
        // along with the switch.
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
    // Wiped before it is freed, as delete[] alone would hand the secret back to the heap.
    wipe(data_, size_);
    delete[] data_;
    data_ = fresh;
    capacity_ = target;
}

// Growth exposes zeros, since storage past size_ may never have been written. Shrinking wipes the
// bytes cut off and keeps the capacity; clear() relies on that wipe when it stops at size_.
void SecureBuffer::resize(std::size_t size) {
    if (size > size_) {
        reserve(size);
        std::memset(data_ + size_, 0, size - size_);
    } else {
        wipe(data_ + size, size_ - size);
    }
    size_ = size;
}

// On growth the new bytes hold whatever the storage held, so the caller must write them before
// reading them. Shrinking goes through resize and still wipes the tail.
void SecureBuffer::resize_for_overwrite(std::size_t size) {
    if (size <= size_) {
        resize(size);
        return;
    }
    reserve(size);
    size_ = size;
}

// bytes must not lie inside this buffer, because reserve may wipe and free the old storage before
// the copy reads it. The early return keeps null pointers away from memcpy.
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
// The compression below uses SSSE3 and SSE4.1 for its shuffles and blends, so three bits must be
// set: leaf 7 EBX bit 29 for the SHA instructions, and leaf 1 ECX bits 9 and 19 for the other two.
// A leaf the processor lacks counts as no support. The answer is worked out once and kept.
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

// One constant for each of the 64 rounds, in round order. The loop takes four at a time: group 0
// uses entries 0 to 3 and group 15 entries 60 to 63.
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
    // Reverses the bytes within each 32-bit word, as SHA-256 reads its input big-endian and x86 is
    // little-endian. Bytes 01 02 03 04 load as 0x04030201 and become 0x01020304.
    const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // The instructions keep the state as ABEF and CDGH.
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    // The variable names list the words from the highest lane down. Joining the low half of cdab
    // to the high half of efgh gives a b e f; the blend then takes c d from one and g h from the
    // other.
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        // The state from before the block is added back after its 64 rounds; this is what chains
        // one block to the next.
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4] = {};
        for (std::size_t group = 0; group < 16; ++group) {
            // w is a ring of the last sixteen schedule words, four to a vector. Groups 0 to 3 load
            // the block and later groups overwrite the oldest entry. For group 5 that is w[1],
            // still holding group 1, while w3, w2 and w1 are w[2], w[3] and w[0], which hold
            // groups 2, 3 and 4.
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
                // Adds the words seven places back. For new words from t on, w2 holds t-8 to t-5
                // and w1 holds t-4 to t-1, so shifting the pair by one word gives t-7 to t-4. The
                // step before covers the words sixteen and fifteen back, the step after those two
                // back.
                next = _mm_add_epi32(next, _mm_alignr_epi8(w1, w2, 4));
                words = _mm_sha256msg2_epu32(next, w1);
            }
            __m128i sum = _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                   sha256_round_constants.data() + 4 * group)));
            // One instruction does two rounds with the low two words of sum and returns the new a
            // b e f, while the old ones become c d g h. The two variables have therefore swapped
            // roles after the first call. The second call, with the high two words moved down by
            // 0x0E, swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sum, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the reordering made before the loop, so h holds its eight words in order again and a
    // later call can go on from them.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}
#else
bool has_sha_instructions() {
    return false;
}
// Has no work to do, since has_sha_instructions says false on these processors. It exists so that
// the code calling it compiles there.
void sha256_blocks_with_sha_instructions(std::uint32_t*, const std::uint8_t*, std::size_t) {}
#endif

constexpr std::array<std::uint32_t, 8> sha256_initial = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Block buffering and padding around the instruction-based compression.
struct Sha256WithInstructions {
    std::array<std::uint32_t, 8> h = sha256_initial;
    std::array<std::uint8_t, 64> pending{};
    // Between calls this is 0 to 63, as a block that fills up is compressed at once.
    std::size_t pending_size = 0;
    // Bytes given so far; the padding needs this count.
    std::uint64_t total = 0;

    // Tops up a part-filled block first, then compresses whole blocks straight from data without
    // copying them, and keeps the rest. With 10 bytes pending and 200 given, 54 complete the
    // block, 128 go through as two blocks and 18 stay pending.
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
        // Taken before padding starts, because update adds the padding's own bytes to total.
        const std::uint64_t bits = total * 8;
        const std::uint8_t marker = 0x80;
        const std::array<std::uint8_t, 64> zeros{};
        update(&marker, 1);
        // Pads with zeros until 56 bytes are pending, which leaves eight for the length. After a
        // 3-byte message and the marker 4 are pending, so 52 zeros follow. After a 60-byte message
        // 61 are pending, so 120 - 61 = 59 zeros follow: 3 fill this block and 56 start the next.
        update(zeros.data(), (pending_size <= 56 ? 56 : 120) - pending_size);
        std::array<std::uint8_t, 8> length{};
        for (std::size_t i = 0; i < 8; ++i) {
            length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        }
        // These eight bytes complete the last block, so update compresses it here and h is final
        // when it is written out below.
        update(length.data(), length.size());
        for (std::size_t i = 0; i < 8; ++i) {
            for (std::size_t j = 0; j < 4; ++j) {
                out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
            }
        }
    }
};

} // namespace

// Has room for both kinds of hash state and uses the one chosen at construction. It holds no
// pointers, so it can be copied as a snapshot and wiped as raw bytes.
struct Sha256::State {
    bool instructions = has_sha_instructions();
    Sha256WithInstructions fast;
    SHA256_CTX portable;

    // reset reads instructions, which its initialiser has set before this body runs.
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

// A moved-from object has no state to wipe. Otherwise the state still holds input bytes and
// chaining values.
Sha256::~Sha256() {
    if (state_) {
        wipe(state_.get(), sizeof *state_);
    }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(Bytes data) {
    // A moved-from object can be used again; it starts a fresh hash as if newly made.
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
    // With no state left after a move, the result is the digest of the empty message.
    if (!state_) {
        state_ = std::make_unique<State>();
    }
    Sha256Digest digest{};
    if (state_->instructions) {
        state_->fast.finish(digest.data());
    } else {
        SHA256_Final(digest.data(), &state_->portable);
    }
    // Finishing has mixed the padding into the state, so the next message must start from a fresh
    // one.
    state_->reset();
    return digest;
}

// Gives the digest of everything fed in so far followed by tail, worked out on a copy, so the
// running hash is unchanged. One hashed prefix can thus serve several messages: after an update
// with "ab", the tails "c" and "d" give the digests of "abc" and "abd".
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
    // The copy is a second set of chaining values and pending input, and the destructor of Sha256
    // does not reach it.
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
    // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so it is
    // called until the span is full. An empty span succeeds without a call. On another error the
    // bytes already drawn are wiped, so no part-filled span is left behind.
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

// The sizes are compared openly, so a length is not hidden. For equal sizes sodium_memcmp takes
// the same time wherever the first difference lies. Two empty spans are equal and are answered
// here, without handing their pointers to the library.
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

// The key may have any length, as HMAC first hashes one longer than its 64-byte block. state is
// derived from the key, hence the wipe.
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
    // PBKDF2 has no meaning for zero rounds or an empty result, so both are refused before Botan
    // is called.
    if (iterations == 0 || out_len == 0) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    return guarded(CryptoError::LibraryFailure, [&]() -> std::expected<SecureBuffer, CryptoError> {
        auto family = Botan::PasswordHashFamily::create_or_throw("PBKDF2(SHA-256)");
        auto pbkdf = family->from_params(iterations);
        // The key is derived straight into the buffer that is returned, so there is no second copy
        // to wipe here.
        SecureBuffer out(out_len);
        pbkdf->derive_key(out.data(), out.size(), reinterpret_cast<const char*>(password.data()),
                          password.size(), salt.data(), salt.size());
        return out;
    });
}

// --- AES-256-GCM -------------------------------------------------------------------------------

namespace {

// The order of the calls matters: the key first, then the associated data, and start last, since
// the data can no longer be set once a message has begun. The mode returned is ready for one
// message. Botan throws on failure, so callers run this inside guarded.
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
    // process takes multiples of the granularity. Were it 64, 100 bytes of text would give a bulk
    // of 64 and a rest of 36. Sealing then gets 36 bytes and a 16-byte tag back from finish,
    // copied to offsets 64 to 115. Opening passes in 36 + 16 bytes and gets 36 back.
    const std::size_t granularity = mode.update_granularity();
    const std::size_t bulk = text.size() - text.size() % granularity;
    if (bulk != 0) {
        mode.process(text.data(), bulk);
    }
    Botan::secure_vector<std::uint8_t> last(text.begin() + static_cast<std::ptrdiff_t>(bulk),
                                            text.end());
    last.insert(last.end(), tag.begin(), tag.end());
    // Opening throws here on a wrong tag, after process has already put decrypted batches into
    // text, so the caller must discard them.
    mode.finish(last);
    // out_tail has to start at the same byte as text, since bulk is counted from the start of the
    // message.
    std::copy(last.begin(), last.end(), out_tail.begin() + static_cast<std::ptrdiff_t>(bulk));
}

} // namespace

std::expected<void, CryptoError> aes256_gcm_encrypt_into(Bytes key, Bytes nonce, Bytes plaintext,
                                                         Bytes associated_data,
                                                         std::span<std::uint8_t> out) {
    // out must be exactly the ciphertext plus the tag and must not overlap plaintext, which is
    // copied with memcpy. The caller must not use one nonce twice with the same key, as GCM then
    // loses both secrecy and authenticity.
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
        // The text is out without the room for the tag. The whole of out is passed as well, so
        // that the tag can land right behind the ciphertext.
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
    // Tested before the allocation, so a wrong size costs none. The output size is right by
    // construction.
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
    // Must come before text_size is worked out, as the subtraction would wrap round for input
    // shorter than a tag. Input of exactly a tag's length is a sealed empty message and goes on.
    if (key.size() != aes256_gcm_key_size || nonce.size() != aes256_gcm_nonce_size ||
        ciphertext_and_tag.size() < aes256_gcm_tag_size) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    const std::size_t text_size = ciphertext_and_tag.size() - aes256_gcm_tag_size;
    // Opened in the buffer that is returned; on a wrong tag it is dropped, and wiped.
    SecureBuffer out(ciphertext_and_tag.first(text_size));
    // A wrong tag and another failure inside Botan both come out as DecryptionFailed, so the error
    // does not tell them apart.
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
    // libsodium reads the seed through a bare pointer and cannot check its length. The secret key
    // it writes is the seed followed by the public key, so signing later needs nothing besides
    // that buffer.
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
    // The key pair follows from the seed alone, so this is the one random step. The seed's buffer
    // is wiped when the function returns.
    auto seed = random_bytes(crypto_sign_SEEDBYTES);
    if (!seed) {
        return std::unexpected(seed.error());
    }
    return ed25519_keypair_from_seed(*seed);
}

Ed25519Signature ed25519_sign(const Ed25519KeyPair& keypair, Bytes message) {
    sodium_ready();
    Ed25519Signature signature{};
    // Ed25519 derives its nonce from the key and the message, so signing draws no randomness and
    // the same message gives the same signature. The null argument declines the signature's
    // length, which is fixed.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         keypair.secret_key_.data());
    return signature;
}

// Uses libsodium's verifier, which also refuses a public key of small order. ed25519_verify may
// accept what this refuses, so the two are not interchangeable where peers must reach the same
// answer.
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
    // Compares from the last byte, the most significant, down to the first difference. A top byte
    // of 0x0f is below 0x10 and accepted at once, while 0x11 is refused. A value equal to the
    // order runs through the loop and is refused. Stopping early reveals nothing secret, as a
    // signature is public.
    for (std::size_t i = order.size(); i-- > 0;) {
        if (scalar[i] != order[i]) {
            return scalar[i] < order[i];
        }
    }
    return false;
}

} // namespace

bool ed25519_verify(Bytes public_key, Bytes message, Bytes signature) {
    // The sizes are tested first because the two checks after them read those bytes. Requiring S
    // below the order stops a signature from being respelt by adding the order to S. The point
    // check asks for a point on the curve and no more, so keys of small order get past it.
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

// Asks more than ed25519_public_key_is_point: libsodium also wants the point in the prime-order
// subgroup and not of small order.
bool ed25519_public_key_is_valid(Bytes public_key) {
    if (public_key.size() != crypto_core_ed25519_BYTES || !sodium_ready()) {
        return false;
    }
    return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

// Decides by arithmetic whether some x belongs to the encoded y, without working that x out.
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
        // A y at or above p would be a second spelling of a smaller one.
        if (y >= p) {
            return false;
        }
        // x^2 = (y^2 - 1) / (d y^2 + 1) with d = -121665 / 121666.
        const Botan::BigInt d = ((p - 121665) * Botan::inverse_mod(Botan::BigInt(121666), p)) % p;
        const Botan::BigInt y2 = (y * y) % p;
        // Adding p before taking 1 away keeps the difference from going negative when y2 is 0.
        const Botan::BigInt u = (y2 + p - 1) % p;
        const Botan::BigInt v = (d * y2 + 1) % p;
        // The inverse exists: v would be zero only if y^2 were -1/d, and -1/d is not a square
        // modulo p.
        const Botan::BigInt x2 = (u * Botan::inverse_mod(v, p)) % p;
        if (x2.is_zero()) {
            // x = 0 has no second root, so a set sign bit names no point. For example y = 1 gives
            // u = 0 and x2 = 0, which passes with the bit clear.
            return !x_odd;
        }
        // Euler's criterion: a nonzero x2 is a square exactly when its power (p - 1) / 2 is 1.
        // There are then two roots, one odd and one even, so either sign bit fits.
        return Botan::power_mod(x2, (p - 1) >> 1, p) == 1;
    } catch (const std::exception&) {
        return false;
    }
}

// --- ECDSA P-256 -------------------------------------------------------------------------------

// The arithmetic is the system OpenSSL's: its P-256 keeps a static table of multiples of the
// base point, where building the group in Botan costs a short-lived process (the signing
// helper) most of its run. The nonce stays RFC 6979's, derived here.

namespace {

constexpr std::size_t p256_scalar_size = 32;
using P256Scalar = std::array<std::uint8_t, p256_scalar_size>;

// The group order n, big-endian.
constexpr P256Scalar p256_order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                   0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                   0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// In [1, n-1]. Private scalars and nonce candidates pass here, so every byte is
// read and no branch depends on one: the time taken tells nothing of where a
// secret first differs from zero or from n.
bool p256_scalar_in_range(Bytes scalar) {
    if (scalar.size() != p256_scalar_size) {
        return false;
    }
    unsigned any = 0;
    unsigned borrow = 0;
    // Runs from the last byte, the least significant, as in written subtraction. There 0x50 - 0x51
    // wraps round to 0xffffffff, whose bit 8 is set, so a borrow goes on to the next byte; 0x52 -
    // 0x51 = 1 leaves none.
    for (std::size_t i = p256_scalar_size; i-- > 0;) {
        any |= scalar[i];
        // The borrow out of scalar - n: set when the scalar is below n.
        borrow = ((unsigned{scalar[i]} - unsigned{p256_order[i]} - borrow) >> 8) & 1U;
    }
    // Adding 0xff carries into bit 8 as soon as any is not zero: 0 gives 0xff >> 8 = 0, 1 gives
    // 0x100 >> 8 = 1 and 0xff gives 0x1fe >> 8 = 1. The two answers are joined with & because &&
    // could branch on the first.
    const unsigned nonzero = (any + 0xffU) >> 8;
    return (nonzero & borrow) != 0;
}

// x - n, for a 256-bit x at or above n (below 2n, as every 256-bit value is).
void subtract_p256_order(P256Scalar& x) {
    int borrow = 0;
    for (std::size_t i = p256_scalar_size; i-- > 0;) {
        // For example 0x10 - 0x51 is -65, so borrow becomes 1 and the stored byte is -65 + 256 =
        // 191, or 0xbf. A borrow left over at the end would mean x was below n, which the caller
        // rules out.
        const int difference = int{x[i]} - int{p256_order[i]} - borrow;
        borrow = difference < 0 ? 1 : 0;
        x[i] = static_cast<std::uint8_t>(difference + (borrow << 8));
    }
}

// RFC 6979 section 3.2 with HMAC-SHA-256 over P-256: qlen and hlen are both 256 bits, so
// bits2int takes the bytes as they are and bits2octets reduces the digest once by n.
std::expected<SecureBuffer, CryptoError> p256_rfc6979_nonce(Bytes private_scalar, Bytes digest) {
    // digest must be 32 bytes, as the copy into h does not check its length.
    P256Scalar h{};
    std::ranges::copy(digest, h.begin());
    // For big-endian arrays of equal length, lexicographic order is numeric order, so this asks
    // whether h is at or above n.
    if (!std::ranges::lexicographical_compare(h, p256_order)) {
        subtract_p256_order(h);
    }
    sodium_ready();
    Sha256Digest k{};
    Sha256Digest v{};
    v.fill(0x01);
    // k is captured by reference, so a call uses the value assigned last. The result is complete
    // in out before it is assigned, which lets k be replaced by a MAC made with k itself.
    const auto mac = [&k](std::initializer_list<Bytes> parts) {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, k.data(), k.size());
        for (Bytes part : parts) {
            crypto_auth_hmacsha256_update(&state, part.data(), part.size());
        }
        Sha256Digest out{};
        crypto_auth_hmacsha256_final(&state, out.data());
        wipe(&state, sizeof state);
        return out;
    };
    constexpr std::array<std::uint8_t, 1> zero{0x00};
    constexpr std::array<std::uint8_t, 1> one{0x01};
    // The key and the digest are mixed in twice, told apart by the bytes 0x00 and 0x01. The nonce
    // follows from those two inputs alone, so signing the same digest again repeats the signature.
    // Another digest leads to an unrelated nonce, which matters because one nonce used for two
    // digests reveals the private key.
    k = mac({v, zero, private_scalar, h});
    v = mac({v});
    k = mac({v, one, private_scalar, h});
    v = mac({v});
    std::expected<SecureBuffer, CryptoError> nonce = std::unexpected(CryptoError::LibraryFailure);
    // A candidate is refused with a chance of about 2^-32; a bounded number of tries is plenty.
    for (int attempt = 0; attempt < 16; ++attempt) {
        v = mac({v});
        if (p256_scalar_in_range(v)) {
            nonce = SecureBuffer(Bytes(v));
            break;
        }
        // Moves k and v on before the next candidate is drawn, as the RFC lays down. After sixteen
        // refusals nonce still holds LibraryFailure.
        k = mac({v, zero});
        v = mac({v});
    }
    // k and v would let the nonce be worked out again, and the nonce together with a signature
    // gives the private key.
    wipe(k);
    wipe(v);
    wipe(h);
    return nonce;
}

// One deleter for several OpenSSL types, picked by overload. Numbers and points use the clearing
// forms, because they can hold the private scalar, the nonce or its inverse, or the point made
// from the nonce.
struct OpensslFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
    void operator()(EC_GROUP* group) const { EC_GROUP_free(group); }
    void operator()(EC_POINT* point) const { EC_POINT_clear_free(point); }
    void operator()(EC_KEY* key) const { EC_KEY_free(key); }
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
template <typename T> using Owned = std::unique_ptr<T, OpensslFree>;

// Made once and only read afterwards. It is null when the library cannot supply the curve; that
// outcome is kept too, so callers test for it.
const EC_GROUP* p256_openssl_group() {
    static const Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    return group.get();
}

// Reads the bytes as a big-endian number. With secret set, the flag makes OpenSSL choose
// constant-time routines for it where it has them. Null means the allocation failed, and callers
// test for that before use.
Owned<BIGNUM> number_of(Bytes bytes, bool secret) {
    Owned<BIGNUM> number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (number && secret) {
        BN_set_flags(number.get(), BN_FLG_CONSTTIME);
    }
    return number;
}

// Pads with leading zeros to the full width, so a 31-byte number still fills 32 bytes and r and s
// keep their places in a signature. For a number too large BN_bn2binpad returns -1, which fails
// the comparison.
bool write_number(const BIGNUM* number, std::span<std::uint8_t> out) {
    return BN_bn2binpad(number, out.data(), static_cast<int>(out.size())) ==
           static_cast<int>(out.size());
}

// The key holding `scalar`, ready to sign. (The EC_KEY makes the library read its
// configuration on first use; the other P-256 work here does without it.)
Owned<EC_KEY> p256_openssl_private(Bytes scalar) {
    const EC_GROUP* group = p256_openssl_group();
    Owned<EC_KEY> key(EC_KEY_new());
    Owned<BIGNUM> d = number_of(scalar, true);
    // The EC_KEY keeps its own copy of the number, so d is cleared and freed here on success as
    // well. No public point is set, as signing does without it.
    if (group == nullptr || !key || !d || EC_KEY_set_group(key.get(), group) != 1 ||
        EC_KEY_set_private_key(key.get(), d.get()) != 1) {
        return nullptr;
    }
    return key;
}

// The point of a multiplication by the group's generator, uncompressed.
std::expected<P256PublicKey, CryptoError> p256_openssl_base_multiple(const BIGNUM* scalar,
                                                                     BN_CTX* context) {
    const EC_GROUP* group = p256_openssl_group();
    Owned<EC_POINT> point(group != nullptr ? EC_POINT_new(group) : nullptr);
    P256PublicKey out{};
    // The two null arguments leave out the second product, so the result is scalar times the
    // generator. The encoding is 0x04 followed by x and y, 32 bytes each; another length than that
    // of out means failure.
    if (!point || EC_POINT_mul(group, point.get(), scalar, nullptr, nullptr, context) != 1 ||
        EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                           out.size(), context) != out.size()) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    return out;
}

// Does not test the scalar's range; p256_public_key does that before calling.
std::expected<P256PublicKey, CryptoError> p256_openssl_public_point(Bytes scalar) {
    Owned<BN_CTX> context(BN_CTX_new());
    Owned<BIGNUM> d = number_of(scalar, true);
    if (!context || !d) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    return p256_openssl_base_multiple(d.get(), context.get());
}

// ECDSA over a 32-byte digest taken as it is, with the RFC 6979 nonce: the library is given
// the nonce's inverse and r, so it draws no nonce of its own.
std::expected<P256Signature, CryptoError> p256_sign_prehashed(const P256PrivateKey& key,
                                                              Bytes digest) {
    // Also refuses an empty scalar or one of another length, before nonce and signature are worked
    // out from it.
    if (!p256_scalar_in_range(key.scalar.span())) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    auto nonce = p256_rfc6979_nonce(key.scalar.span(), digest);
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    const EC_GROUP* group = p256_openssl_group();
    Owned<BN_CTX> context(BN_CTX_new());
    if (group == nullptr || !context) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    Owned<EC_KEY> signer = p256_openssl_private(key.scalar.span());
    Owned<BIGNUM> k = number_of(nonce->span(), true);
    Owned<EC_POINT> point(EC_POINT_new(group));
    Owned<BIGNUM> x(BN_new());
    Owned<BIGNUM> r(BN_new());
    Owned<BIGNUM> exponent(BN_dup(order));
    Owned<BIGNUM> k_inverse(BN_new());
    // The chain stops at the first failure. k times the generator gives a point whose x, reduced
    // by n, is r; the reduction is needed because x can be anything below p, and p is above n. A
    // zero r would remove the private key from the signature equation, so it is refused.
    if (!signer || !k || !point || !x || !r || !exponent || !k_inverse ||
        EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, context.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, point.get(), x.get(), nullptr, context.get()) != 1 ||
        BN_nnmod(r.get(), x.get(), order, context.get()) != 1 || BN_is_zero(r.get()) ||
        // k^(n-2) = k^-1 mod the prime n, in constant time.
        BN_sub_word(exponent.get(), 2) != 1 ||
        BN_mod_exp_mont_consttime(k_inverse.get(), k.get(), exponent.get(), order, context.get(),
                                  nullptr) != 1) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    // A zero s (as unlikely as a zero r) is refused by the library rather than signed.
    Owned<ECDSA_SIG> signature(ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()),
                                                k_inverse.get(), r.get(), signer.get()));
    P256Signature out{};
    const BIGNUM* signed_r = nullptr;
    const BIGNUM* signed_s = nullptr;
    if (signature) {
        // Lends pointers into signature, which must therefore outlive the two writes below. When
        // signing failed they stay null, and the next test catches it.
        ECDSA_SIG_get0(signature.get(), &signed_r, &signed_s);
    }
    // r fills bytes 0 to 31 and s bytes 32 to 63. s is written as it comes, whether in the lower
    // or the upper half of its range.
    if (signed_r == nullptr || signed_s == nullptr ||
        !write_number(signed_r, std::span(out).first(32)) ||
        !write_number(signed_s, std::span(out).subspan(32))) {
        return std::unexpected(CryptoError::LibraryFailure);
    }
    return out;
}

// u1 G + u2 Q with u1 = e/s and u2 = r/s: its x, reduced by n, is r. Only public values take
// part.
bool p256_verify_prehashed(const P256PublicKey& key, Bytes digest, Bytes signature) {
    // The sizes come first so that first and subspan stay inside the signature. r and s must lie
    // in [1, n-1]: a zero s has no inverse, and s + n would otherwise pass as a second spelling of
    // s.
    if (digest.size() != std::tuple_size_v<Sha256Digest> ||
        signature.size() != std::tuple_size_v<P256Signature> ||
        !p256_scalar_in_range(signature.first(32)) ||
        !p256_scalar_in_range(signature.subspan(32))) {
        return false;
    }
    const EC_GROUP* group = p256_openssl_group();
    Owned<BN_CTX> context(BN_CTX_new());
    Owned<EC_POINT> q(group != nullptr ? EC_POINT_new(group) : nullptr);
    Owned<EC_POINT> sum(group != nullptr ? EC_POINT_new(group) : nullptr);
    Owned<BIGNUM> r = number_of(signature.first(32), false);
    Owned<BIGNUM> s = number_of(signature.subspan(32), false);
    Owned<BIGNUM> e = number_of(digest, false);
    Owned<BIGNUM> w(BN_new());
    Owned<BIGNUM> u1(BN_new());
    Owned<BIGNUM> u2(BN_new());
    Owned<BIGNUM> x(BN_new());
    if (!context || !q || !sum || !r || !s || !e || !w || !u1 || !u2 || !x) {
        return false;
    }
    const BIGNUM* order = EC_GROUP_get0_order(group);
    // Runs in the order written and stops at the first failure. oct2point refuses bytes that are
    // no point on the curve. The sum may be the point at infinity, which has no x, so that is
    // ruled out before the coordinate is read. x is reduced by n because r was reduced the same
    // way when signing.
    return EC_POINT_oct2point(group, q.get(), key.data(), key.size(), context.get()) == 1 &&
           BN_mod_inverse(w.get(), s.get(), order, context.get()) != nullptr &&
           BN_mod_mul(u1.get(), e.get(), w.get(), order, context.get()) == 1 &&
           BN_mod_mul(u2.get(), r.get(), w.get(), order, context.get()) == 1 &&
           EC_POINT_mul(group, sum.get(), u1.get(), q.get(), u2.get(), context.get()) == 1 &&
           EC_POINT_is_at_infinity(group, sum.get()) == 0 &&
           EC_POINT_get_affine_coordinates(group, sum.get(), x.get(), nullptr, context.get()) ==
               1 &&
           BN_nnmod(x.get(), x.get(), order, context.get()) == 1 && BN_cmp(x.get(), r.get()) == 0;
}

// y^2 = x^3 - 3x + b (mod p) with both coordinates below p, in plain modular arithmetic: a
// point is checked without building the group. The curve's order is prime, so a point on
// it is in the group.
bool p256_on_curve(Bytes x_bytes, Bytes y_bytes) {
    static constexpr P256Scalar prime = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr P256Scalar b_coefficient = {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7,
                                                 0xb3, 0xeb, 0xbd, 0x55, 0x76, 0x98, 0x86, 0xbc,
                                                 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6,
                                                 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};
    // Both spans must be 32 bytes, or lexicographic order would not be numeric order. A coordinate
    // at or above p would be a second spelling of a smaller one.
    if (!std::ranges::lexicographical_compare(x_bytes, prime) ||
        !std::ranges::lexicographical_compare(y_bytes, prime)) {
        return false;
    }
    Owned<BN_CTX> context(BN_CTX_new());
    Owned<BIGNUM> p = number_of(prime, false);
    Owned<BIGNUM> b = number_of(b_coefficient, false);
    Owned<BIGNUM> x = number_of(x_bytes, false);
    Owned<BIGNUM> y = number_of(y_bytes, false);
    Owned<BIGNUM> left(BN_new());
    Owned<BIGNUM> right(BN_new());
    Owned<BIGNUM> three_x(BN_new());
    // right goes from x^2 to x^3, loses 3x and gains b, while left is y^2. three_x may exceed p,
    // as BN_mod_sub reduces the difference. A failed library call gives false, the same answer as
    // a point off the curve.
    return context && p && b && x && y && left && right && three_x &&
           BN_mod_sqr(left.get(), y.get(), p.get(), context.get()) == 1 &&
           BN_mod_sqr(right.get(), x.get(), p.get(), context.get()) == 1 &&
           BN_mod_mul(right.get(), right.get(), x.get(), p.get(), context.get()) == 1 &&
           BN_copy(three_x.get(), x.get()) != nullptr && BN_mul_word(three_x.get(), 3) == 1 &&
           BN_mod_sub(right.get(), right.get(), three_x.get(), p.get(), context.get()) == 1 &&
           BN_mod_add(right.get(), right.get(), b.get(), p.get(), context.get()) == 1 &&
           BN_cmp(left.get(), right.get()) == 0;
}

std::expected<Botan::BigInt, CryptoError> p256_scalar(Bytes scalar) {
    if (!p256_scalar_in_range(scalar)) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    return Botan::BigInt::decode(scalar.data(), scalar.size());
}

std::expected<Botan::ECDSA_PrivateKey, CryptoError> p256_botan_private(const P256PrivateKey& key) {
    auto x = p256_scalar(key.scalar);
    if (!x) {
        return std::unexpected(x.error());
    }
    return Botan::ECDSA_PrivateKey(botan_rng(), p256_group(), *x);
}

P256PrivateKey p256_from_botan(const Botan::ECDSA_PrivateKey& key) {
    // Pads to 32 bytes, so a scalar with leading zero bytes keeps the fixed length that
    // p256_scalar_in_range demands.
    auto bytes = Botan::BigInt::encode_1363(key.private_value(), p256_scalar_size);
    P256PrivateKey out{SecureBuffer(Bytes(bytes.data(), bytes.size()))};
    // The result is ignored: where the system refuses the lock, the key works from ordinary memory
    // and is still wiped at the end.
    out.scalar.lock_in_memory();
    return out;
}

P256PublicKey p256_point_bytes(const Botan::PointGFp& point) {
    auto encoded = point.encode(Botan::PointGFp::UNCOMPRESSED);
    P256PublicKey out{};
    std::copy(encoded.begin(), encoded.end(), out.begin());
    return out;
}

// OS2ECP decodes the point and throws when it is not on the curve, so callers run this inside
// guarded.
Botan::ECDSA_PublicKey p256_botan_public(const P256PublicKey& key) {
    return Botan::ECDSA_PublicKey(p256_group(), p256_group().OS2ECP(key.data(), key.size()));
}

} // namespace

std::expected<P256PrivateKey, CryptoError> p256_generate() {
    P256PrivateKey key{SecureBuffer(p256_scalar_size)};
    // Comes before the first byte is drawn, so that where the lock is granted the scalar is not
    // written to memory that could be swapped out.
    key.scalar.lock_in_memory();
    // A candidate is refused with a chance of about 2^-32.
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!fill_random(key.scalar.span())) {
            return std::unexpected(CryptoError::RandomnessUnavailable);
        }
        // A candidate out of range is drawn anew, not reduced by n, which would make small scalars
        // more likely than others. Sixteen refusals in a row are reported as a failure of the
        // random source.
        if (p256_scalar_in_range(key.scalar.span())) {
            return key;
        }
    }
    return std::unexpected(CryptoError::RandomnessUnavailable);
}

std::expected<P256PrivateKey, CryptoError> p256_private_key_from_scalar(Bytes scalar) {
    if (!p256_scalar_in_range(scalar)) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    // The scalar is copied; the caller's own bytes remain the caller's to wipe.
    P256PrivateKey key{SecureBuffer(scalar)};
    key.scalar.lock_in_memory(); // held while the key signs
    return key;
}

std::expected<P256PrivateKey, CryptoError> p256_private_key_from_pkcs8(Bytes der) {
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<P256PrivateKey, CryptoError> {
        Botan::DataSource_Memory source(der.data(), der.size());
        auto key = Botan::PKCS8::load_key(source);
        const auto* ecdsa = dynamic_cast<const Botan::ECDSA_PrivateKey*>(key.get());
        // The loader also takes keys of other algorithms and on other curves. The cast and the
        // group comparison turn those away.
        if (ecdsa == nullptr || ecdsa->domain() != p256_group()) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        auto loaded = p256_from_botan(*ecdsa);
        // Called for its range check; the number it returns is dropped.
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
        // der holds the private key. It is a Botan secure_vector, cleared on release, and the copy
        // handed back wipes itself.
        auto der = Botan::PKCS8::BER_encode(*botan_key);
        return SecureBuffer(Bytes(der.data(), der.size()));
    });
}

std::expected<P256PublicKey, CryptoError> p256_public_key(const P256PrivateKey& key) {
    if (!p256_scalar_in_range(key.scalar.span())) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    return p256_openssl_public_point(key.scalar.span());
}

std::expected<P256PublicKey, CryptoError> p256_public_key_from_sec1(Bytes point) {
    // Takes the uncompressed form: 0x04, x in bytes 1 to 32, y in bytes 33 to 64. The size is
    // tested first, so an empty span is not indexed. Compressed points, which start with 0x02 or
    // 0x03, are refused.
    if (point.size() != std::tuple_size_v<P256PublicKey> || point[0] != 0x04) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    if (!p256_on_curve(point.subspan(1, 32), point.subspan(33))) {
        return std::unexpected(CryptoError::InvalidKey);
    }
    P256PublicKey out{};
    std::ranges::copy(point, out.begin());
    return out;
}

std::expected<P256PublicKey, CryptoError> p256_public_key_from_spki(Bytes der) {
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<P256PublicKey, CryptoError> {
        Botan::DataSource_Memory source(der.data(), der.size());
        std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
        const auto* ecdsa = dynamic_cast<const Botan::ECDSA_PublicKey*>(key.get());
        if (ecdsa == nullptr || ecdsa->domain() != p256_group()) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        // Rewrites the point in uncompressed form whatever form the input used, so one key gives
        // one P256PublicKey.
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
    // The digest is a temporary that lives until the call returns, so the span taken over it stays
    // valid throughout.
    return p256_sign_prehashed(key, sha256(message));
}

std::expected<P256Signature, CryptoError> p256_sign_digest(const P256PrivateKey& key,
                                                           Bytes digest) {
    // p256_rfc6979_nonce depends on this length.
    if (digest.size() != std::tuple_size_v<Sha256Digest>) {
        return std::unexpected(CryptoError::InvalidLength);
    }
    return p256_sign_prehashed(key, digest);
}

std::expected<std::vector<std::uint8_t>, CryptoError>
p256_signature_to_der(const P256Signature& signature) {
    return guarded(
        CryptoError::LibraryFailure,
        [&]() -> std::expected<std::vector<std::uint8_t>, CryptoError> {
            Botan::BigInt r = Botan::BigInt::decode(signature.data(), 32);
            Botan::BigInt s = Botan::BigInt::decode(signature.data() + 32, 32);
            std::vector<std::uint8_t> der;
            // DER integers are signed and take the fewest bytes, so the length varies. An r
            // starting with 0x80 or above gets a zero byte in front and takes 33 bytes, while one
            // with two leading zero bytes takes 31 at most.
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
            // The fixed-width writes below need numbers of at most 32 bytes. A value from n up to
            // that width still passes here and is refused by the range check when the signature is
            // verified.
            if (!r.is_positive() || !s.is_positive() || r.is_zero() || s.is_zero() ||
                r.bytes() > 32 || s.bytes() > 32) {
                return std::unexpected(CryptoError::InvalidSignatureEncoding);
            }
            P256Signature out{};
            r.binary_encode(out.data(), 32);
            s.binary_encode(out.data() + 32, 32);
            // BER allows several texts for one value; only the DER one is taken.
            auto again = p256_signature_to_der(out);
            // An r spelt with a needless zero byte in front decodes to the same number but is
            // encoded one byte shorter, so the two texts differ and the signature is refused.
            if (!again || !std::equal(again->begin(), again->end(), der.begin(), der.end())) {
                return std::unexpected(CryptoError::InvalidSignatureEncoding);
            }
            return out;
        });
}

bool p256_verify_message(const P256PublicKey& key, Bytes message, Bytes signature) {
    return p256_verify_prehashed(key, sha256(message), signature);
}

// Text that is not DER gives false, the same answer as a signature that does not match.
bool p256_verify_message_der(const P256PublicKey& key, Bytes message, Bytes der) {
    auto signature = p256_signature_from_der(der);
    return signature && p256_verify_message(key, message, *signature);
}

// The lengths of digest and signature are tested in p256_verify_prehashed, so other sizes give
// false.
bool p256_verify_digest(const P256PublicKey& key, Bytes digest, Bytes signature) {
    return p256_verify_prehashed(key, digest, signature);
}

bool p256_verify_digest_der(const P256PublicKey& key, Bytes digest, Bytes der) {
    auto signature = p256_signature_from_der(der);
    return signature && p256_verify_digest(key, digest, *signature);
}

// --- ECDSA secp256k1 ---------------------------------------------------------------------------

bool secp256k1_private_key_is_valid(Bytes private_key) {
    // The library reads 32 bytes whatever the span holds, so the size must be tested first. Valid
    // scalars run from 1 to the group order less one.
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
    // 33 bytes are a parity byte and x; 65 are 0x04, x and y. length goes in as the room available
    // and comes back as the number of bytes written.
    std::vector<std::uint8_t> out(compressed ? 33 : 65);
    std::size_t length = out.size();
    secp256k1_ec_pubkey_serialize(secp256k1_ctx(), out.data(), &length, &point,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    out.resize(length);
    return out;
}

std::expected<Secp256k1Signature, CryptoError> secp256k1_sign_digest(Bytes private_key,
                                                                     Bytes digest) {
    // The digest is signed as given, without being hashed again, and the library reads exactly 32
    // bytes of it.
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
    // The compact form is r and then s, big-endian, 32 bytes each, which is what
    // secp256k1_verify_digest takes.
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_ctx(), out.data(), &signature);
    return out;
}

bool secp256k1_verify_digest(Bytes public_key, Bytes digest, Bytes signature) {
    // 33 and 65 are the lengths of a compressed and an uncompressed key. The digest and signature
    // sizes must be tested here because the library takes those two as bare pointers.
    if (digest.size() != 32 || signature.size() != 64 ||
        (public_key.size() != 33 && public_key.size() != 65)) {
        return false;
    }
    secp256k1_pubkey point;
    secp256k1_ecdsa_signature parsed;
    // Parsing fails for a key that is no point on the curve and for an r or s at or above the
    // group order. Both count as a failed verification.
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
    // Null means a key of another algorithm or one that fails Botan's quick check, which false
    // selects over the thorough one. Input that cannot be decoded throws instead, so callers must
    // catch.
    if (rsa == nullptr || !rsa->check_key(botan_rng(), false)) {
        return nullptr;
    }
    // The early return above leaves the object to key. From here rsa is the one pointer to it, so
    // it is wrapped at once. Releasing before the cast had been tested would leak a key of another
    // algorithm.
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
    // Hands the object over in the same way as rsa_load_private, after the cast and the check have
    // passed.
    key.release();
    return std::unique_ptr<Botan::RSA_PublicKey>(rsa);
}

} // namespace

std::expected<RsaKeyPair, CryptoError> rsa_generate(std::size_t bits) {
    // Both bounds are themselves allowed. The time to generate a key rises steeply with its size,
    // so the upper bound also limits how long a call can run.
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
                       // The X509 encoder writes the public half alone, although key is a private
                       // key.
                       return Botan::X509::BER_encode(*key);
                   });
}

std::expected<std::size_t, CryptoError> rsa_public_key_bits(Bytes public_key_spki) {
    return guarded(CryptoError::InvalidKey, [&]() -> std::expected<std::size_t, CryptoError> {
        auto key = rsa_load_public(public_key_spki);
        if (!key) {
            return std::unexpected(CryptoError::InvalidKey);
        }
        // Counts the bits of the modulus, not of the encoding.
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
        // The two facts are reported and not judged here: a key with another exponent still
        // succeeds, with the flag false.
        return RsaPublicShape{.modulus_bits = key->get_n().bits(),
                              .exponent_is_65537 = key->get_e() == Botan::BigInt(65537)};
    });
}

std::expected<std::vector<std::uint8_t>, CryptoError> rsa_oaep_sha256_encrypt(Bytes public_key_spki,
                                                                              Bytes plaintext) {
    // Loading has a try of its own so that a bad key is reported as InvalidKey and a failure while
    // encrypting as LibraryFailure. An exception leaves key null, just as a key refused by
    // rsa_load_public does.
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
                       // OAEP uses up two hashes and two bytes of the modulus length: with a
                       // 2048-bit key, 256 - 2 * 32 - 2 = 190 bytes of plaintext fit. Longer input
                       // is refused and not cut.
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
                       // The padding name must match the one in rsa_oaep_sha256_encrypt, or what
                       // that function wrote cannot be read back.
                       Botan::PK_Decryptor_EME decryptor(*key, botan_rng(), "OAEP(SHA-256)");
                       // Bad padding and a ciphertext made for another key both throw, and guarded
                       // turns them into the same DecryptionFailed. Errors in loading the key were
                       // reported as InvalidKey before this point.
                       auto plaintext = decryptor.decrypt(ciphertext.data(), ciphertext.size());
                       return SecureBuffer(Bytes(plaintext.data(), plaintext.size()));
                   });
}

} // namespace corvanthel::crypto
