// P-256 signing keys made inside a TPM 2.0, under its storage hierarchy, that
// never leave it: the TPM hands out only its wrapped private part (usable by
// that TPM alone) and the public area. The TPM software stack is loaded only
// when a TPM is wanted, so a machine without one never loads it.
#pragma once

#include "corvanthel/foundation/crypto.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvanthel::platform {

enum class TpmError : std::uint8_t {
    Unavailable, // the TPM cannot be reached, or answered an error
    LockedOut,   // the TPM refuses the key while it is in dictionary-attack lockout
    InvalidKey,  // the blobs are not a signing key of ours, or not of this TPM
};

[[nodiscard]] std::string_view message(TpmError error);

// A key as the TPM gave it out.
struct TpmWrappedKey {
    std::vector<std::uint8_t> private_blob; // TPM2B_PRIVATE, wrapped by the storage hierarchy
    std::vector<std::uint8_t> public_blob;  // TPM2B_PUBLIC
    crypto::P256PublicKey public_key{};     // the point of the public area

    bool operator==(const TpmWrappedKey&) const = default;
};

// One connection to a TPM, used by one thread.
class Tpm {
  public:
    virtual ~Tpm() = default;
    // A fresh sign-only key: fixedTPM and fixedParent, no authorization value.
    [[nodiscard]] virtual std::expected<TpmWrappedKey, TpmError> create_key() = 0;
    // Loads the key into the TPM, which accepts it only if its own storage
    // hierarchy wrapped it, and unloads it again.
    [[nodiscard]] virtual std::expected<void, TpmError> check_key(const TpmWrappedKey& key) = 0;
    // ECDSA with the TPM's own nonce over a 32-byte digest that is not hashed again; r || s.
    [[nodiscard]] virtual std::expected<crypto::P256Signature, TpmError>
    sign_digest(const TpmWrappedKey& key, crypto::Bytes digest) = 0;
};

// Names the TPM to use: unset, the kernel's resource manager "/dev/tpmrm0" if
// this user may open it; "none" for no TPM; "device:PATH" for another of the
// kernel's TPM devices ("/dev/tpmrm<N>" or "/dev/tpm<N>", the character device
// the kernel lists under that name and no terminal; any other path is
// Unavailable). No device is taken outside the initial user namespace.
// Only the tests and the helper build they run also take the simulator's
// "swtpm:path=SOCKET" or "swtpm:host=127.0.0.1,port=N".
inline constexpr const char* tpm_setting_variable = "CORVANTHEL_TPM_TCTI";

// The TPM the setting names, or null when no TPM is usable by this user. A
// TPM the setting names but that cannot be reached, or a simulator, is
// Unavailable: a key there would be held by a program the user runs.
[[nodiscard]] std::expected<std::shared_ptr<Tpm>, TpmError> open_user_tpm();
// As open_user_tpm, also taking the simulator's setting; for the tests and the
// helper built for them, never a program of the bundle.
[[nodiscard]] std::expected<std::shared_ptr<Tpm>, TpmError> open_user_tpm_or_simulator();

// Why a device is not taken as the kernel's TPM.
enum class TpmDeviceRefusal : std::uint8_t {
    NotCharacterDevice, // a file, a link or anything but a character device itself
    NotListed,          // no listing, or one that holds no device number
    ListingNotOnSysfs,  // the listing is not the kernel's own (not on sysfs)
    OtherDevice,        // the device's number is not the one listed
    Terminal,           // the device is a terminal, which a program may relay anywhere
};

[[nodiscard]] std::string_view message(TpmDeviceRefusal refusal);

// The number of `device` when it is the character device itself (not followed
// through a link) whose number the kernel lists in the file `listing`
// ("/sys/class/tpmrm/tpmrm0/dev" for "/dev/tpmrm0"), read from sysfs, and that
// number is no terminal's.
[[nodiscard]] std::expected<dev_t, TpmDeviceRefusal>
check_tpm_device(const std::filesystem::path& device, const std::filesystem::path& listing);

// Whether the open descriptor `fd` is the character device numbered `device`,
// and the kernel does not answer it as a terminal.
[[nodiscard]] bool descriptor_is_device(int fd, dev_t device);

// Whether this process runs in the initial user namespace, as the kernel
// answers it rather than any file a mount can cover; not when it cannot tell.
// In any other user namespace its owner may mount over /dev, /sys and /proc,
// and so stand a program of their own in for the kernel's TPM.
[[nodiscard]] bool runs_in_initial_user_namespace();

// The two ways the kernel is asked: the user namespace of the process's own
// pidfd (Linux 6.11 and later), and, where that cannot be asked, the file
// /proc/self/ns/user as only setns vouches for it.
enum class UserNamespaceQuery : std::uint8_t { ProcessDescriptor, NamespaceFile };
// One way's answer, nothing where this kernel cannot be asked that way; so
// the tests reach each on any kernel that has it.
[[nodiscard]] std::optional<bool> runs_in_initial_user_namespace(UserNamespaceQuery query);

} // namespace corvanthel::platform
