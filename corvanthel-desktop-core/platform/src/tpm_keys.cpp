#include "corvanthel/platform/tpm_keys.hpp"

#include "corvanthel/foundation/unique_fd.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace corvanthel::platform {

namespace {

constexpr const char* resource_manager = "/dev/tpmrm0";

// The stack's libraries are loaded the first time a TPM is wanted and kept for
// the life of the process.
struct TssLibrary {
    decltype(&::Tss2_TctiLdr_Initialize) tcti_initialize = nullptr;
    decltype(&::Tss2_TctiLdr_Finalize) tcti_finalize = nullptr;
    decltype(&::Esys_Initialize) initialize = nullptr;
    decltype(&::Esys_Finalize) finalize = nullptr;
    decltype(&::Esys_CreatePrimary) create_primary = nullptr;
    decltype(&::Esys_Create) create = nullptr;
    decltype(&::Esys_Load) load = nullptr;
    decltype(&::Esys_Sign) sign = nullptr;
    decltype(&::Esys_FlushContext) flush = nullptr;
    decltype(&::Esys_Free) free = nullptr;
    decltype(&::Tss2_MU_TPM2B_PRIVATE_Marshal) marshal_private = nullptr;
    decltype(&::Tss2_MU_TPM2B_PRIVATE_Unmarshal) unmarshal_private = nullptr;
    decltype(&::Tss2_MU_TPM2B_PUBLIC_Marshal) marshal_public = nullptr;
    decltype(&::Tss2_MU_TPM2B_PUBLIC_Unmarshal) unmarshal_public = nullptr;
};

template <class Function> bool bind_symbol(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

const TssLibrary* tss_library() {
    static const std::optional<TssLibrary> loaded = []() -> std::optional<TssLibrary> {
        // The stack writes its own errors to standard error, where the helper
        // may write only its one failure line; TSS2_LOG set by the user wins.
        ::setenv("TSS2_LOG", "all+none", 0);
        void* loader = ::dlopen("libtss2-tctildr.so.0", RTLD_NOW | RTLD_LOCAL);
        void* esys = ::dlopen("libtss2-esys.so.0", RTLD_NOW | RTLD_LOCAL);
        void* mu = ::dlopen("libtss2-mu.so.0", RTLD_NOW | RTLD_LOCAL);
        if (loader == nullptr || esys == nullptr || mu == nullptr) {
            return std::nullopt;
        }
        TssLibrary l;
        if (!bind_symbol(loader, "Tss2_TctiLdr_Initialize", l.tcti_initialize) ||
            !bind_symbol(loader, "Tss2_TctiLdr_Finalize", l.tcti_finalize) ||
            !bind_symbol(esys, "Esys_Initialize", l.initialize) ||
            !bind_symbol(esys, "Esys_Finalize", l.finalize) ||
            !bind_symbol(esys, "Esys_CreatePrimary", l.create_primary) ||
            !bind_symbol(esys, "Esys_Create", l.create) ||
            !bind_symbol(esys, "Esys_Load", l.load) || !bind_symbol(esys, "Esys_Sign", l.sign) ||
            !bind_symbol(esys, "Esys_FlushContext", l.flush) ||
            !bind_symbol(esys, "Esys_Free", l.free) ||
            !bind_symbol(mu, "Tss2_MU_TPM2B_PRIVATE_Marshal", l.marshal_private) ||
            !bind_symbol(mu, "Tss2_MU_TPM2B_PRIVATE_Unmarshal", l.unmarshal_private) ||
            !bind_symbol(mu, "Tss2_MU_TPM2B_PUBLIC_Marshal", l.marshal_public) ||
            !bind_symbol(mu, "Tss2_MU_TPM2B_PUBLIC_Unmarshal", l.unmarshal_public)) {
            return std::nullopt;
        }
        return l;
    }();
    return loaded ? &*loaded : nullptr;
}

TpmError failure_of(TSS2_RC rc) {
    return rc == TPM2_RC_LOCKOUT ? TpmError::LockedOut : TpmError::Unavailable;
}

// What every key of ours is: sign-only P-256 with SHA-256 ECDSA, made in the
// TPM and bound to it and to its parent, used with an empty authorization (the
// person's approval is asked before each use, outside the TPM).
constexpr TPMA_OBJECT key_attributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                       TPMA_OBJECT_SIGN_ENCRYPT;

TPM2B_PUBLIC key_template() {
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = key_attributes;
    auto& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    return t;
}

// The storage parent: the usual P-256 storage key of the owner hierarchy, made
// again from the hierarchy's seed on each connection (the same template gives
// the same key).
TPM2B_PUBLIC storage_template() {
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                    TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                    TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    auto& ecc = t.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    t.publicArea.unique.ecc.x.size = 32;
    t.publicArea.unique.ecc.y.size = 32;
    return t;
}

// The uncompressed point of a P-256 public area, or nothing.
std::optional<crypto::P256PublicKey> point_of(const TPMT_PUBLIC& area) {
    const auto& x = area.unique.ecc.x;
    const auto& y = area.unique.ecc.y;
    if (x.size > 32 || y.size > 32) {
        return std::nullopt;
    }
    crypto::P256PublicKey point{};
    point[0] = 0x04;
    std::memcpy(point.data() + 1 + (32 - x.size), x.buffer, x.size);
    std::memcpy(point.data() + 33 + (32 - y.size), y.buffer, y.size);
    if (!crypto::p256_public_key_from_sec1(point)) {
        return std::nullopt;
    }
    return point;
}

// A scalar of the signature, left-padded to 32 bytes.
bool put_scalar(const TPM2B_ECC_PARAMETER& value, std::uint8_t* out) {
    if (value.size > 32) {
        return false;
    }
    std::memset(out, 0, 32);
    std::memcpy(out + (32 - value.size), value.buffer, value.size);
    return true;
}

class EsysTpm final : public Tpm {
  public:
    EsysTpm(const TssLibrary& tss, TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys)
        : tss_(tss), tcti_(tcti), esys_(esys) {}
    EsysTpm(const EsysTpm&) = delete;
    EsysTpm& operator=(const EsysTpm&) = delete;
    ~EsysTpm() override {
        if (parent_ != ESYS_TR_NONE) {
            (void)tss_.flush(esys_, parent_);
        }
        tss_.finalize(&esys_);
        tss_.tcti_finalize(&tcti_);
    }

    std::expected<TpmWrappedKey, TpmError> create_key() override {
        auto parent = storage_parent();
        if (!parent) {
            return std::unexpected(parent.error());
        }
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_PUBLIC in_public = key_template();
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        TPM2B_PRIVATE* out_private = nullptr;
        TPM2B_PUBLIC* out_public = nullptr;
        TPM2B_CREATION_DATA* creation_data = nullptr;
        TPM2B_DIGEST* creation_hash = nullptr;
        TPMT_TK_CREATION* ticket = nullptr;
        const TSS2_RC rc = tss_.create(esys_, *parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                       &sensitive, &in_public, &outside, &pcrs, &out_private,
                                       &out_public, &creation_data, &creation_hash, &ticket);
        std::expected<TpmWrappedKey, TpmError> result = std::unexpected(failure_of(rc));
        if (rc == TSS2_RC_SUCCESS) {
            result = wrap(*out_private, *out_public);
        }
        tss_.free(out_private);
        tss_.free(out_public);
        tss_.free(creation_data);
        tss_.free(creation_hash);
        tss_.free(ticket);
        return result;
    }

    std::expected<void, TpmError> check_key(const TpmWrappedKey& key) override {
        auto handle = load(key);
        if (!handle) {
            return std::unexpected(handle.error());
        }
        (void)tss_.flush(esys_, *handle);
        return {};
    }

    std::expected<crypto::P256Signature, TpmError> sign_digest(const TpmWrappedKey& key,
                                                               crypto::Bytes digest) override {
        if (digest.size() != 32) {
            return std::unexpected(TpmError::Unavailable);
        }
        auto handle = load(key);
        if (!handle) {
            return std::unexpected(handle.error());
        }
        TPM2B_DIGEST in_digest{};
        in_digest.size = 32;
        std::memcpy(in_digest.buffer, digest.data(), 32);
        TPMT_SIG_SCHEME scheme{};
        scheme.scheme = TPM2_ALG_ECDSA;
        scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
        // The key is not restricted, so no ticket is needed: the null one.
        TPMT_TK_HASHCHECK validation{};
        validation.tag = TPM2_ST_HASHCHECK;
        validation.hierarchy = TPM2_RH_NULL;
        TPMT_SIGNATURE* signature = nullptr;
        const TSS2_RC rc = tss_.sign(esys_, *handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &in_digest, &scheme, &validation, &signature);
        (void)tss_.flush(esys_, *handle);
        std::expected<crypto::P256Signature, TpmError> result = std::unexpected(failure_of(rc));
        if (rc == TSS2_RC_SUCCESS) {
            crypto::P256Signature raw{};
            if (signature->sigAlg == TPM2_ALG_ECDSA &&
                put_scalar(signature->signature.ecdsa.signatureR, raw.data()) &&
                put_scalar(signature->signature.ecdsa.signatureS, raw.data() + 32)) {
                result = raw;
            } else {
                result = std::unexpected(TpmError::Unavailable);
            }
        }
        tss_.free(signature);
        return result;
    }

  private:
    std::expected<ESYS_TR, TpmError> storage_parent() {
        if (parent_ != ESYS_TR_NONE) {
            return parent_;
        }
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_PUBLIC in_public = storage_template();
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        ESYS_TR handle = ESYS_TR_NONE;
        TPM2B_PUBLIC* out_public = nullptr;
        TPM2B_CREATION_DATA* creation_data = nullptr;
        TPM2B_DIGEST* creation_hash = nullptr;
        TPMT_TK_CREATION* ticket = nullptr;
        const TSS2_RC rc =
            tss_.create_primary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                ESYS_TR_NONE, &sensitive, &in_public, &outside, &pcrs, &handle,
                                &out_public, &creation_data, &creation_hash, &ticket);
        tss_.free(out_public);
        tss_.free(creation_data);
        tss_.free(creation_hash);
        tss_.free(ticket);
        if (rc != TSS2_RC_SUCCESS) {
            return std::unexpected(failure_of(rc));
        }
        parent_ = handle;
        return parent_;
    }

    std::expected<TpmWrappedKey, TpmError> wrap(const TPM2B_PRIVATE& in_private,
                                                const TPM2B_PUBLIC& in_public) const {
        TpmWrappedKey key;
        auto point = point_of(in_public.publicArea);
        if (!point) {
            return std::unexpected(TpmError::Unavailable);
        }
        key.public_key = *point;
        key.private_blob.resize(sizeof(TPM2B_PRIVATE));
        key.public_blob.resize(sizeof(TPM2B_PUBLIC));
        std::size_t private_size = 0;
        std::size_t public_size = 0;
        if (tss_.marshal_private(&in_private, key.private_blob.data(), key.private_blob.size(),
                                 &private_size) != TSS2_RC_SUCCESS ||
            tss_.marshal_public(&in_public, key.public_blob.data(), key.public_blob.size(),
                                &public_size) != TSS2_RC_SUCCESS) {
            return std::unexpected(TpmError::Unavailable);
        }
        key.private_blob.resize(private_size);
        key.public_blob.resize(public_size);
        return key;
    }

    // The key loaded under the storage parent, after its public area was found
    // to be exactly ours and to carry the point the item names.
    std::expected<ESYS_TR, TpmError> load(const TpmWrappedKey& key) {
        TPM2B_PRIVATE in_private{};
        TPM2B_PUBLIC in_public{};
        std::size_t private_used = 0;
        std::size_t public_used = 0;
        if (tss_.unmarshal_private(key.private_blob.data(), key.private_blob.size(), &private_used,
                                   &in_private) != TSS2_RC_SUCCESS ||
            private_used != key.private_blob.size() ||
            tss_.unmarshal_public(key.public_blob.data(), key.public_blob.size(), &public_used,
                                  &in_public) != TSS2_RC_SUCCESS ||
            public_used != key.public_blob.size()) {
            return std::unexpected(TpmError::InvalidKey);
        }
        const TPMT_PUBLIC& area = in_public.publicArea;
        const TPMT_PUBLIC wanted = key_template().publicArea;
        const auto& ecc = area.parameters.eccDetail;
        const auto point = point_of(area);
        if (area.type != wanted.type || area.nameAlg != wanted.nameAlg ||
            area.objectAttributes != wanted.objectAttributes || area.authPolicy.size != 0 ||
            ecc.symmetric.algorithm != TPM2_ALG_NULL || ecc.scheme.scheme != TPM2_ALG_ECDSA ||
            ecc.scheme.details.ecdsa.hashAlg != TPM2_ALG_SHA256 ||
            ecc.curveID != TPM2_ECC_NIST_P256 || ecc.kdf.scheme != TPM2_ALG_NULL || !point ||
            *point != key.public_key) {
            return std::unexpected(TpmError::InvalidKey);
        }
        auto parent = storage_parent();
        if (!parent) {
            return std::unexpected(parent.error());
        }
        ESYS_TR handle = ESYS_TR_NONE;
        const TSS2_RC rc = tss_.load(esys_, *parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &in_private, &in_public, &handle);
        if (rc == TSS2_RC_SUCCESS) {
            return handle;
        }
        // A blob another TPM (or another storage seed) wrapped fails its
        // integrity check here: the item is intact, the key is not ours to use.
        return std::unexpected(failure_of(rc));
    }

    const TssLibrary& tss_;
    TSS2_TCTI_CONTEXT* tcti_;
    ESYS_CONTEXT* esys_;
    ESYS_TR parent_ = ESYS_TR_NONE;
};

// The device number of `path` when it is one of the kernel's TPM devices,
// "/dev/tpmrm<N>" or "/dev/tpm<N>", a character device the kernel lists under
// that name and no terminal, and this process runs where only the system
// mounts /dev, /sys and /proc. Only the kernel's TPM holds a key the user's
// programs cannot read; a terminal or socket relayed to a simulator answers
// the same commands.
std::optional<dev_t> kernel_tpm_device(std::string_view path) {
    for (const std::string_view kind : {"tpmrm", "tpm"}) {
        const std::string prefix = "/dev/" + std::string(kind);
        if (!path.starts_with(prefix)) {
            continue;
        }
        const std::string_view number = path.substr(prefix.size());
        if (number.empty() || number.size() > 4 ||
            !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        if (!runs_in_initial_user_namespace()) {
            return std::nullopt;
        }
        const std::string name(path.substr(std::string_view("/dev/").size()));
        auto device = check_tpm_device(std::string(path),
                                       "/sys/class/" + std::string(kind) + "/" + name + "/dev");
        if (!device) {
            return std::nullopt;
        }
        return *device;
    }
    return std::nullopt;
}

// Whether the stack's open descriptor is that device: the path may have been
// swapped between the check above and the stack's own open.
bool talks_to(TSS2_TCTI_CONTEXT* tcti, dev_t device) {
    std::size_t count = 0;
    if (Tss2_Tcti_GetPollHandles(tcti, nullptr, &count) != TSS2_RC_SUCCESS || count != 1) {
        return false;
    }
    TSS2_TCTI_POLL_HANDLE handle{};
    if (Tss2_Tcti_GetPollHandles(tcti, &handle, &count) != TSS2_RC_SUCCESS || count != 1) {
        return false;
    }
    return descriptor_is_device(handle.fd, device);
}

// What the setting names: a TCTI configuration, and for a device the device
// number its open descriptor must have.
struct NamedTcti {
    std::string conf;
    std::optional<dev_t> device;
};

// The TCTI the setting allows, nothing when it asks for no TPM or the default
// device is not there for this user, or Unavailable for one it does not allow.
std::expected<std::optional<NamedTcti>, TpmError> named_tcti(bool simulator) {
    const char* setting = std::getenv(tpm_setting_variable);
    if (setting == nullptr || *setting == '\0') {
        const auto device = kernel_tpm_device(resource_manager);
        if (!device || ::access(resource_manager, R_OK | W_OK) != 0) {
            return std::nullopt;
        }
        return NamedTcti{std::string("device:") + resource_manager, device};
    }
    const std::string_view value = setting;
    if (value == "none") {
        return std::nullopt;
    }
    if (value.starts_with("device:")) {
        const auto device = kernel_tpm_device(value.substr(std::string_view("device:").size()));
        if (!device) {
            return std::unexpected(TpmError::Unavailable);
        }
        return NamedTcti{std::string(value), device};
    }
    if (simulator && value.starts_with("swtpm:")) {
        return NamedTcti{std::string(value), std::nullopt};
    }
    return std::unexpected(TpmError::Unavailable);
}

// The TPM the setting names, the simulator's only when `simulator` allows it.
std::expected<std::shared_ptr<Tpm>, TpmError> open_named_tpm(bool simulator) {
    auto named_conf = named_tcti(simulator);
    if (!named_conf) {
        return std::unexpected(named_conf.error());
    }
    if (!*named_conf) {
        return std::shared_ptr<Tpm>();
    }
    const NamedTcti& conf = **named_conf;
    // Only a TPM the setting names is one that must answer; the default device
    // that cannot be brought up means no usable TPM.
    const bool named =
        std::getenv(tpm_setting_variable) != nullptr && *std::getenv(tpm_setting_variable) != '\0';
    const auto unusable = [named]() -> std::expected<std::shared_ptr<Tpm>, TpmError> {
        if (named) {
            return std::unexpected(TpmError::Unavailable);
        }
        return std::shared_ptr<Tpm>();
    };
    const TssLibrary* tss = tss_library();
    if (tss == nullptr) {
        return unusable();
    }
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    if (tss->tcti_initialize(conf.conf.c_str(), &tcti) != TSS2_RC_SUCCESS) {
        return unusable();
    }
    if (conf.device && !talks_to(tcti, *conf.device)) {
        tss->tcti_finalize(&tcti);
        return unusable();
    }
    ESYS_CONTEXT* esys = nullptr;
    if (tss->initialize(&esys, tcti, nullptr) != TSS2_RC_SUCCESS) {
        tss->tcti_finalize(&tcti);
        return unusable();
    }
    return std::make_shared<EsysTpm>(*tss, tcti, esys);
}

// The device number a listing file holds: "MAJOR:MINOR" and a line end.
std::optional<dev_t> listed_number(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto number = [](std::string_view digits) -> std::optional<unsigned> {
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return value;
    };
    const auto major = number(text.substr(0, colon));
    const auto minor = number(text.substr(colon + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return ::makedev(*major, *minor);
}

// Virtual consoles and serial lines (4), the controlling terminal and the
// console (5), and pseudo-terminals (136 to 143): any of them may be relayed
// to a simulator, and none is a TPM.
bool is_terminal_number(dev_t number) {
    const unsigned major = ::major(number);
    return major == 4 || major == 5 || (major >= 136 && major <= 143);
}

// The kernel gives the initial user namespace this fixed inode on nsfs and
// every other namespace a number above it.
constexpr ino_t initial_user_namespace_inode = 0xEFFFFFFDU;

// The pidfd ioctl that opens the process's user namespace (Linux 6.11), which
// older kernel headers lack.
constexpr unsigned long pidfd_get_user_namespace = _IO(0xFF, 9);

bool is_initial_user_namespace_file(int fd) {
    struct statfs fs{};
    struct stat st{};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == NSFS_MAGIC && ::fstat(fd, &st) == 0 &&
           st.st_ino == initial_user_namespace_inode;
}

// The namespace of the process itself, from system calls alone: no path is
// looked up, so no mount can answer in the kernel's place.
std::optional<bool> user_namespace_of_pidfd() {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    if (!pidfd) {
        return std::nullopt;
    }
    const UniqueFd ns(::ioctl(pidfd.get(), pidfd_get_user_namespace, 0));
    if (!ns) {
        return std::nullopt;
    }
    return is_initial_user_namespace_file(ns.get());
}

// /proc/self/ns/user may be any file a mount lays there, the initial
// namespace's own nsfs file among them (bound from a descriptor opened before
// the namespace was made), so only setns vouches for what was opened: it
// refuses the caller's own namespace with EINVAL before it looks at any
// capability, and another namespace above the caller's with EPERM. It also
// answers EINVAL to a process of several threads, so it is asked in a child
// of one thread, which makes system calls only.
bool user_namespace_of_file() {
    const UniqueFd ns(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!ns || !is_initial_user_namespace_file(ns.get())) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ::_exit(::setns(ns.get(), CLONE_NEWUSER) != 0 && errno == EINVAL ? 0 : 1);
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::string_view message(TpmDeviceRefusal refusal) {
    switch (refusal) {
    case TpmDeviceRefusal::NotCharacterDevice:
        return "the TPM device is not a character device";
    case TpmDeviceRefusal::NotListed:
        return "the kernel lists no such TPM device";
    case TpmDeviceRefusal::ListingNotOnSysfs:
        return "the TPM device's listing is not the kernel's";
    case TpmDeviceRefusal::OtherDevice:
        return "the TPM device is not the one the kernel lists";
    case TpmDeviceRefusal::Terminal:
        return "the TPM device is a terminal";
    }
    return "the TPM device is refused";
}

std::expected<dev_t, TpmDeviceRefusal> check_tpm_device(const std::filesystem::path& device,
                                                        const std::filesystem::path& listing) {
    struct stat st{};
    if (::lstat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return std::unexpected(TpmDeviceRefusal::NotCharacterDevice);
    }
    const int fd = ::open(listing.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(TpmDeviceRefusal::NotListed);
    }
    // Anyone who may mount may lay a folder of their own over /sys/class: the
    // file read must be the one the kernel serves.
    struct statfs fs{};
    const bool on_sysfs = ::fstatfs(fd, &fs) == 0 && fs.f_type == SYSFS_MAGIC;
    std::array<char, 64> text{};
    const ssize_t got = on_sysfs ? ::read(fd, text.data(), text.size()) : 0;
    ::close(fd);
    if (!on_sysfs) {
        return std::unexpected(TpmDeviceRefusal::ListingNotOnSysfs);
    }
    const auto listed =
        got > 0 && static_cast<std::size_t>(got) < text.size()
            ? listed_number(std::string_view(text.data(), static_cast<std::size_t>(got)))
            : std::nullopt;
    if (!listed) {
        return std::unexpected(TpmDeviceRefusal::NotListed);
    }
    if (st.st_rdev != *listed) {
        return std::unexpected(TpmDeviceRefusal::OtherDevice);
    }
    // sysfs lists terminals too, /dev/tty's "5:0" among them.
    if (is_terminal_number(st.st_rdev)) {
        return std::unexpected(TpmDeviceRefusal::Terminal);
    }
    return st.st_rdev;
}

bool descriptor_is_device(int fd, dev_t device) {
    struct stat st{};
    // A terminal answers the terminal ioctls whatever its number: the one
    // this process's /dev/tty opens, for one, or a serial line.
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device &&
           ::isatty(fd) == 0;
}

bool runs_in_initial_user_namespace() {
    if (const auto asked = runs_in_initial_user_namespace(UserNamespaceQuery::ProcessDescriptor)) {
        return *asked;
    }
    return runs_in_initial_user_namespace(UserNamespaceQuery::NamespaceFile).value_or(false);
}

std::optional<bool> runs_in_initial_user_namespace(UserNamespaceQuery query) {
    switch (query) {
    case UserNamespaceQuery::ProcessDescriptor:
        return user_namespace_of_pidfd();
    case UserNamespaceQuery::NamespaceFile:
        return user_namespace_of_file();
    }
    return false;
}

std::string_view message(TpmError error) {
    switch (error) {
    case TpmError::Unavailable:
        return "the TPM is unavailable";
    case TpmError::LockedOut:
        return "the TPM is in dictionary-attack lockout";
    case TpmError::InvalidKey:
        return "the TPM key is not a key of this TPM";
    }
    return "TPM failure";
}

std::expected<std::shared_ptr<Tpm>, TpmError> open_user_tpm() {
    return open_named_tpm(false);
}

std::expected<std::shared_ptr<Tpm>, TpmError> open_user_tpm_or_simulator() {
    return open_named_tpm(true);
}

} // namespace corvanthel::platform
