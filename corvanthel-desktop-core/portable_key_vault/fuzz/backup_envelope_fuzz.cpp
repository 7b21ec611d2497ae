// Feeds arbitrary bytes to the readers of a key backup, which may come from
// another computer: the envelope checks that need no passphrase, the bundle as
// it reads once decrypted, and a stored comparison. Each may only accept or refuse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/portable_key_vault/encrypted_key_backup.hpp"
#include "corvanthel/portable_key_vault/portable_key_import.hpp"
#include "corvanthel/portable_key_vault/portable_key_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::portable_key_vault;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)decode_encrypted_backup(text);
    if (auto bundle = read_portable_key_bundle(text)) {
        wipe(*bundle);
    }
    (void)read_comparison(text);
    return 0;
}
