/*
 * Keeps secrets under a service and account name pair behind one Keychain interface, with stores
 * in memory, in private files and in the Secret Service, plus a stand-by that refuses with a fixed
 * reason. Operations check the names first, then reach their store, and report trouble as Missing,
 * InvalidName or Unavailable with a detail text. libsecret is reached through a table of function
 * pointers filled on first use, which the Secret Service store and the availability probe share.
 * default_keychain makes the choice once per process: the environment may force files, otherwise
 * the Secret Service is probed, and files under HOME are the fallback.
 */
#include "corvanthel/platform/keychain.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace corvanthel::platform {

namespace {

// Runs before a lock, the disk or libsecret is touched, so a bad name gives InvalidName whatever
// state the store is in. Later code relies on it: names passed on with c_str() are known to hold
// no NUL.
KeychainResult<void> check_names(std::string_view service, std::string_view account) {
    // Secret Service attributes are C strings, so an embedded NUL would
    // silently shorten the name; every store refuses it alike.
    auto bad = [](std::string_view name) {
        return name.empty() || name.find('\0') != std::string_view::npos;
    };
    if (bad(service) || bad(account)) {
        return std::unexpected(KeychainFailure{KeychainError::InvalidName, {}});
    }
    return {};
}

// Covers whatever is neither a bad name nor an absent item. The detail ends up after the fixed
// text in KeychainFailure::message.
KeychainFailure unavailable(std::string detail) {
    return KeychainFailure{KeychainError::Unavailable, std::move(detail)};
}

// --- in memory -------------------------------------------------------------------------------

class MemoryKeychain final : public Keychain {
  public:
    KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                             std::string_view account) override {
        if (auto names = check_names(service, account); !names) {
            return std::unexpected(names.error());
        }
        // The name check stays outside locked, so a refused name neither waits for the mutex nor
        // can mark the store as broken.
        return locked([&]() -> KeychainResult<crypto::SecureBuffer> {
            auto it = items_.find(Key{std::string(service), std::string(account)});
            if (it == items_.end()) {
                return std::unexpected(KeychainFailure{KeychainError::Missing, {}});
            }
            // The caller gets its own copy, made while the mutex is held; a later set or remove of
            // the same item does not touch it.
            return it->second.clone();
        });
    }

    KeychainResult<void> set(std::string_view service, std::string_view account,
                             crypto::Bytes value) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        return locked([&]() -> KeychainResult<void> {
            // Assigning over an old value wipes it.
            items_[Key{std::string(service), std::string(account)}] = crypto::SecureBuffer(value);
            return {};
        });
    }

    // Erasing a key that is not in the map does nothing, so removing an absent item succeeds, as
    // it does in the file and Secret Service stores.
    KeychainResult<void> remove(std::string_view service, std::string_view account) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        return locked([&]() -> KeychainResult<void> {
            items_.erase(Key{std::string(service), std::string(account)});
            return {};
        });
    }

  private:
    using Key = std::pair<std::string, std::string>;

    // Runs the operation under the mutex and turns an exception into an Unavailable result. The
    // return type is taken from the operation, so get and set can share this although one yields a
    // buffer and the other nothing.
    template <typename F> auto locked(F&& operation) -> decltype(operation()) {
        std::lock_guard guard(mutex_);
        if (broken_) {
            return std::unexpected(unavailable("in-memory keychain is broken"));
        }
        try {
            return operation();
        } catch (...) {
            // The guard lives outside the try block, so the flag is still set under the mutex.
            broken_ = true;
            return std::unexpected(unavailable("in-memory keychain operation failed"));
        }
    }

    std::mutex mutex_;
    // Guarded by mutex_ and never reset: after one failed operation, possibly stopped halfway,
    // later calls are refused rather than answered from a map in doubt.
    bool broken_ = false;
    // The pair is compared member by member, so ("ab", "c") and ("a", "bc") are different items
    // without a separator.
    std::map<Key, crypto::SecureBuffer> items_;
};

// --- answers nothing -------------------------------------------------------------------------

class UnavailableKeychain final : public Keychain {
  public:
    // Lets a factory hand out a non-null keychain even when no store can be built; the reason then
    // reaches the user with the first operation tried.
    explicit UnavailableKeychain(std::string reason) : reason_(std::move(reason)) {}

    KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                             std::string_view account) override {
        // Names are checked even though nothing is looked up, so an empty account still gives
        // InvalidName here and not Unavailable.
        if (auto names = check_names(service, account); !names) {
            return std::unexpected(names.error());
        }
        return std::unexpected(unavailable(reason_));
    }
    KeychainResult<void> set(std::string_view service, std::string_view account,
                             crypto::Bytes) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        return std::unexpected(unavailable(reason_));
    }
    KeychainResult<void> remove(std::string_view service, std::string_view account) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        return std::unexpected(unavailable(reason_));
    }

  private:
    std::string reason_;
};

// --- private folder --------------------------------------------------------------------------

// An item file: magic, then service and account each with a 4-byte big-endian
// length, then the value up to the end of the file.
constexpr std::string_view item_magic = "CVKCITM1";

// Writes the low 32 bits, highest byte first: 300 becomes 00 00 01 2C. The caller must have
// bounded the length already, as set does, and value_of reads it back in the same order.
void append_length(crypto::SecureBuffer& out, std::size_t length) {
    std::uint8_t raw[4] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.append(crypto::Bytes(raw, 4));
}

// The SHA-256 of both names, as 64 lowercase hex digits, is the file name, so slashes or long
// names never reach the file system. The result must stay the same between releases: a change in
// the hashing order or prefixes would leave stored items where get no longer looks.
std::string item_file_name(std::string_view service, std::string_view account) {
    // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
    auto length_bytes = [](std::uint64_t length) {
        std::array<std::uint8_t, 8> raw{};
        // Filled from the last byte backwards, which puts the highest byte first: a length of 300
        // leaves 0x2C in raw[7], 0x01 in raw[6] and zeros before them.
        for (int i = 7; i >= 0; --i) {
            raw[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length);
            length >>= 8;
        }
        return raw;
    };
    crypto::Sha256 hasher;
    hasher.update(crypto::Bytes(length_bytes(service.size())));
    hasher.update(service);
    hasher.update(crypto::Bytes(length_bytes(account.size())));
    hasher.update(account);
    auto digest = hasher.finish();
    return encoding::hex_encode_lower(digest);
}

class FileKeychain final : public Keychain {
  public:
    explicit FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

    KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                             std::string_view account) override {
        if (auto names = check_names(service, account); !names) {
            return std::unexpected(names.error());
        }
        // The folder is judged before a file in it is opened. A folder that does not exist goes
        // through from_file and comes out as Missing, just like an absent item.
        if (auto folder = check_private_directory(folder_); !folder) {
            return std::unexpected(from_file(folder.error()));
        }
        // The size bound is the one set applies to the whole item, header included, so the two
        // must change together. The options make the open itself refuse a file with another owner,
        // a wider mode or a second link.
        auto file = open_file_bounded(
            folder_ / item_file_name(service, account), max_file_keychain_value,
            ReadOptions{
                .require_owner = true, .require_private_mode = true, .require_single_link = true});
        if (!file) {
            return std::unexpected(from_file(file.error()));
        }
        // The content is read straight into a SecureBuffer of the opened file's size, so the
        // secret does not pass through an ordinary string.
        crypto::SecureBuffer content(file->size);
        if (auto read = read_exactly(*file, std::as_writable_bytes(content.span())); !read) {
            return std::unexpected(from_file(read.error()));
        }
        return value_of(content, service, account, file->path);
    }

    KeychainResult<void> set(std::string_view service, std::string_view account,
                             crypto::Bytes value) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        // The 8 stands for two 4-byte lengths. With an 8-byte magic, service "mail", account "bob"
        // and a 5-byte value, the total is 8 + 8 + 4 + 3 + 5 = 28.
        std::size_t total = item_magic.size() + 8 + service.size() + account.size() + value.size();
        // The parts are tested one by one as well as summed, because a sum of huge sizes could
        // wrap round to a small total and pass.
        if (service.size() > max_file_keychain_value || account.size() > max_file_keychain_value ||
            value.size() > max_file_keychain_value || total > max_file_keychain_value) {
            return std::unexpected(unavailable("keychain item is too large for the file store"));
        }
        // Each folder problem becomes Unavailable here, without from_file: a failed write must not
        // look like a missing item.
        if (auto folder = ensure_private_directory(folder_); !folder) {
            return std::unexpected(unavailable(folder.error().message()));
        }
        // The order of the appends is the file format that value_of takes apart; the value comes
        // last because it has no length of its own.
        crypto::SecureBuffer content;
        content.append(item_magic);
        append_length(content, service.size());
        content.append(service);
        append_length(content, account.size());
        content.append(account);
        content.append(value);
        // The old item stays in place until the new one is complete, so a reader meets one or the
        // other. Mode 0600 goes with the private mode that get asks for when it opens the file.
        auto written = write_file_atomic(folder_ / item_file_name(service, account),
                                         std::as_bytes(content.span()), 0600);
        if (!written) {
            return std::unexpected(unavailable(written.error().message()));
        }
        return {};
    }

    KeychainResult<void> remove(std::string_view service, std::string_view account) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        // No folder means no items, so there is nothing left to remove. Other folder failures are
        // reported, since an item might still be there.
        if (auto folder = check_private_directory(folder_); !folder) {
            if (folder.error().code == FileError::Missing) {
                return {};
            }
            return std::unexpected(unavailable(folder.error().message()));
        }
        // A removed item must stay removed after a power loss: a cleared record
        // or a spent one-use key coming back would be acted on again.
        if (auto removed = remove_file_durably(folder_ / item_file_name(service, account));
            !removed) {
            return std::unexpected(unavailable(removed.error().message()));
        }
        return {};
    }

    // Tells which file currently holds the item without reading the secret. A bad name, an
    // unusable folder and a file that cannot be opened all give nothing, so the caller cannot tell
    // these apart.
    std::optional<OpenedFileIdentity> item_identity(std::string_view service,
                                                    std::string_view account) override {
        if (!check_names(service, account) || !check_private_directory(folder_)) {
            return std::nullopt;
        }
        // The identity is taken from the open descriptor, so it describes the file that was opened
        // even if the path is replaced meanwhile. O_NOFOLLOW refuses a symbolic link in the last
        // place, and O_NONBLOCK keeps the open from hanging on a FIFO.
        const UniqueFd file(::open((folder_ / item_file_name(service, account)).c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) {
            return std::nullopt;
        }
        return opened_file_identity(file.get());
    }

  private:
    // Only an absent file counts as Missing. Anything else is Unavailable, so that a caller does
    // not take an unreadable item for one that was never stored.
    static KeychainFailure from_file(const FileFailure& failure) {
        if (failure.code == FileError::Missing) {
            return KeychainFailure{KeychainError::Missing, {}};
        }
        return unavailable(failure.message());
    }

    // Peels the header off a view that shrinks from the front, and what remains is the value. For
    // service "ab", account "c" and a 5-byte value the view goes from 24 bytes to 16 after the
    // magic, to 10 after the service and to 5 after the account.
    static KeychainResult<crypto::SecureBuffer> value_of(const crypto::SecureBuffer& content,
                                                         std::string_view service,
                                                         std::string_view account,
                                                         const std::filesystem::path& path) {
        std::string_view rest = content.view();
        auto damaged = [&] {
            return std::unexpected(unavailable("keychain item file is damaged: " + path.string()));
        };
        if (!rest.starts_with(item_magic)) {
            return damaged();
        }
        rest.remove_prefix(item_magic.size());
        auto take_name = [&rest](std::string_view& name) {
            // Both size checks come before the view is moved, because remove_prefix past the end
            // is undefined; a cut-off file ends here as damaged.
            if (rest.size() < 4) {
                return false;
            }
            std::size_t length = 0;
            for (int i = 0; i < 4; ++i) {
                // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended
                // and flooding the upper bits. The bytes 00 00 01 2C build up as 0, 0, 1, 300.
                length =
                    (length << 8) | static_cast<unsigned char>(rest[static_cast<std::size_t>(i)]);
            }
            rest.remove_prefix(4);
            if (rest.size() < length) {
                return false;
            }
            name = rest.substr(0, length);
            rest.remove_prefix(length);
            return true;
        };
        std::string_view stored_service;
        std::string_view stored_account;
        // Each call moves the view on, so the service must be taken first; the account is only
        // tried when that worked.
        if (!take_name(stored_service) || !take_name(stored_account)) {
            return damaged();
        }
        // A file put under another item's name must not answer for it.
        if (stored_service != service || stored_account != account) {
            return damaged();
        }
        // An empty rest is a valid item with an empty value, not damage.
        return crypto::SecureBuffer(rest);
    }

    std::filesystem::path folder_;
};

// --- Secret Service --------------------------------------------------------------------------

// libsecret, and the GLib it brings, are loaded the first time the Secret
// Service is wanted: a process that keeps its items in files (the signing
// helper starts once per signature) does not pay for loading a dozen libraries
// it never calls.
struct SecretLibrary {
    // decltype does not evaluate its operand, so the pointers get their exact signatures from the
    // headers without linking the program to libsecret or GLib.
    decltype(&::secret_password_lookup_binary_sync) lookup_binary = nullptr;
    decltype(&::secret_password_store_binary_sync) store_binary = nullptr;
    decltype(&::secret_password_clear_sync) clear = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_get) value_get = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;
    decltype(&::secret_service_get_sync) service_get = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
};

// Reports false for a symbol that is not found, which lets the caller chain the lookups and stop
// at the first gap.
template <class Function> bool bind(void* handle, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(handle, name));
    return function != nullptr;
}

// The loaded library, or null when it is not installed; loaded once and kept
// for the life of the process, as GLib cannot be unloaded.
const SecretLibrary* secret_library() {
    // A local static is initialised once even when threads race here. A failure is remembered too,
    // so a library installed later is not noticed by this process.
    static const std::optional<SecretLibrary> loaded = []() -> std::optional<SecretLibrary> {
        // RTLD_NOW makes an unresolvable symbol fail here rather than in the middle of a later
        // call, and RTLD_LOCAL keeps the library's symbols out of the global lookup.
        void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return std::nullopt;
        }
        // GLib's own functions are found through libsecret's dependencies.
        SecretLibrary library;
        // All or nothing: one missing function rejects the library, so code holding a non-null
        // pointer may call any entry without testing it.
        if (!bind(handle, "secret_password_lookup_binary_sync", library.lookup_binary) ||
            !bind(handle, "secret_password_store_binary_sync", library.store_binary) ||
            !bind(handle, "secret_password_clear_sync", library.clear) ||
            !bind(handle, "secret_value_new", library.value_new) ||
            !bind(handle, "secret_value_get", library.value_get) ||
            !bind(handle, "secret_value_unref", library.value_unref) ||
            !bind(handle, "secret_service_get_sync", library.service_get) ||
            !bind(handle, "g_error_free", library.error_free) ||
            !bind(handle, "g_object_unref", library.object_unref)) {
            return std::nullopt;
        }
        return library;
    }();
    return loaded ? &*loaded : nullptr;
}

constexpr std::string_view no_library = "Secret Service: libsecret could not be loaded";

// The attribute names must match the ones passed to lookup, store and clear. The schema name takes
// part in matching under SECRET_SCHEMA_NONE, so renaming it would hide items already stored. The
// zeroed entries after the second one end the attribute list.
const SecretSchema* item_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.tessiverde.desktop.corvanthel.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// Takes the GError and gives its text.
std::string take_error(const SecretLibrary& library, GError* error, std::string_view fallback) {
    // A call can fail without setting an error, as when store_binary returns FALSE alone; the
    // fallback is then the whole text.
    if (error == nullptr) {
        return std::string(fallback);
    }
    // The text is copied before the error is freed, because the message belongs to the error. The
    // caller's pointer is dead after this.
    std::string text = error->message != nullptr ? error->message : std::string(fallback);
    library.error_free(error);
    return "Secret Service: " + text;
}

class SecretServiceKeychain final : public Keychain {
  public:
    KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                             std::string_view account) override {
        if (auto names = check_names(service, account); !names) {
            return std::unexpected(names.error());
        }
        const SecretLibrary* library = secret_library();
        if (library == nullptr) {
            return std::unexpected(unavailable(std::string(no_library)));
        }
        // A string_view need not end in a NUL, so libsecret is given copies that do.
        std::string s(service);
        std::string a(account);
        GError* error = nullptr;
        // The attributes are name and value pairs closed by a null pointer. The null before &error
        // means no cancellable, so the call blocks until the service answers.
        SecretValue* value = library->lookup_binary(item_schema(), nullptr, &error, "service",
                                                    s.c_str(), "account", a.c_str(), nullptr);
        // Null has two meanings: without an error nothing matched, and with one the service could
        // not answer.
        if (value == nullptr) {
            if (error == nullptr) {
                return std::unexpected(KeychainFailure{KeychainError::Missing, {}});
            }
            return std::unexpected(unavailable(take_error(*library, error, "lookup failed")));
        }
        gsize length = 0;
        // The pointer refers to memory owned by the SecretValue, so the copy into out has to be
        // made before the unref. The length is passed along because the secret may contain NUL
        // bytes.
        const gchar* data = library->value_get(value, &length);
        crypto::SecureBuffer out(
            crypto::Bytes(reinterpret_cast<const std::uint8_t*>(data), length));
        // libsecret keeps the value in its own wiped memory.
        library->value_unref(value);
        if (error != nullptr) {
            library->error_free(error);
        }
        return out;
    }

    KeychainResult<void> set(std::string_view service, std::string_view account,
                             crypto::Bytes value) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        const SecretLibrary* library = secret_library();
        if (library == nullptr) {
            return std::unexpected(unavailable(std::string(no_library)));
        }
        std::string s(service);
        std::string a(account);
        // The label is only for people who browse their keyring; lookups go by the attributes. It
        // names the item and must not contain the value.
        std::string label = "Corvanthel: " + s + " " + a;
        static const char empty[] = "";
        // An empty value may come with a null data pointer, so a static array supplies a valid
        // address while the length stays zero.
        const char* data = value.empty() ? empty : reinterpret_cast<const char*>(value.data());
        SecretValue* secret =
            library->value_new(data, static_cast<gssize>(value.size()), "text/plain");
        GError* error = nullptr;
        gboolean stored = library->store_binary(item_schema(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret, nullptr, &error, "service",
                                                s.c_str(), "account", a.c_str(), nullptr);
        // Our reference is given up before the outcome is examined, so the success and failure
        // paths both release it.
        library->value_unref(secret);
        if (!stored || error != nullptr) {
            return std::unexpected(unavailable(take_error(*library, error, "store failed")));
        }
        return {};
    }

    KeychainResult<void> remove(std::string_view service, std::string_view account) override {
        if (auto names = check_names(service, account); !names) {
            return names;
        }
        const SecretLibrary* library = secret_library();
        if (library == nullptr) {
            return std::unexpected(unavailable(std::string(no_library)));
        }
        std::string s(service);
        std::string a(account);
        GError* error = nullptr;
        // FALSE without an error means nothing matched, which counts as removed.
        (void)library->clear(item_schema(), nullptr, &error, "service", s.c_str(), "account",
                             a.c_str(), nullptr);
        if (error != nullptr) {
            return std::unexpected(unavailable(take_error(*library, error, "clear failed")));
        }
        return {};
    }
};

// Accepts either a non-empty bus address, taken at its word, or a socket named bus in the runtime
// directory, such as /run/user/1000/bus. A true result only says that a bus is worth trying;
// secret_service_available finds out whether the service answers.
bool session_bus_configured() {
    // Without an address GLib would try to autolaunch a bus; only an existing
    // one is of use.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return false;
    }
    struct stat st{};
    std::string bus = std::string(runtime) + "/bus";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

std::string_view message(KeychainError code) {
    // There is no default label, so a compiler can warn when a new code lacks a text; the last
    // return serves values outside the enumeration.
    switch (code) {
    case KeychainError::Missing:
        return "keychain item not found";
    case KeychainError::InvalidName:
        return "keychain service and account must be non-empty";
    case KeychainError::Unavailable:
        return "keychain is unavailable";
    }
    return "keychain is unavailable";
}

std::string KeychainFailure::message() const {
    // The qualified name is needed because inside the member, plain message would find the member
    // itself. With a detail the text reads, for example, "keychain is unavailable: HOME is not
    // set".
    std::string text(platform::message(code));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

std::shared_ptr<Keychain> make_memory_keychain() {
    return std::make_shared<MemoryKeychain>();
}

std::shared_ptr<Keychain> make_file_keychain(std::filesystem::path folder) {
    // An empty folder would turn item paths into bare file names and put secrets in the current
    // directory.
    if (folder.empty()) {
        return std::make_shared<UnavailableKeychain>("no folder for the keychain files");
    }
    return std::make_shared<FileKeychain>(std::move(folder));
}

// An empty path means there is no HOME; callers must test for it before building on the result.
std::filesystem::path default_file_keychain_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return {};
    }
    return std::filesystem::path(home) / "Library" / "Keychains" / "corvanthel";
}

// Does not probe anything: if libsecret or the service is absent, the first operation reports it.
// Call secret_service_available beforehand where that matters.
std::shared_ptr<Keychain> make_secret_service_keychain() {
    return std::make_shared<SecretServiceKeychain>();
}

bool secret_service_available() {
    // The cheap test comes first, so a process without a session bus neither loads libsecret nor
    // makes GLib start a bus.
    if (!session_bus_configured()) {
        return false;
    }
    const SecretLibrary* library = secret_library();
    if (library == nullptr) {
        return false;
    }
    GError* error = nullptr;
    // Asking for an open session makes the probe talk to the service, so a non-null result means
    // more than a loaded library.
    SecretService* service = library->service_get(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) {
        library->error_free(error);
    }
    if (service == nullptr) {
        return false;
    }
    // The call returned a reference of our own, and the probe has no further use for it.
    library->object_unref(service);
    return true;
}

std::shared_ptr<Keychain> make_default_keychain() {
    const char* choice = std::getenv("CORVANTHEL_KEYCHAIN");
    // Only the exact word "file" counts; other values behave as if the variable were unset. With
    // it the probe is skipped, so libsecret is not loaded.
    bool file_only = choice != nullptr && std::string_view(choice) == "file";
    if (!file_only && secret_service_available()) {
        return make_secret_service_keychain();
    }
    std::filesystem::path folder = default_file_keychain_folder();
    // Tested here, before make_file_keychain would do so, to give the user the actual cause
    // instead of a general one.
    if (folder.empty()) {
        return std::make_shared<UnavailableKeychain>("HOME is not set");
    }
    return make_file_keychain(std::move(folder));
}

// The first call decides for the life of the process, and later changes to the environment or the
// bus have no effect. Callers share one keychain object.
std::shared_ptr<Keychain> default_keychain() {
    static const std::shared_ptr<Keychain> chosen = make_default_keychain();
    return chosen;
}

} // namespace corvanthel::platform
