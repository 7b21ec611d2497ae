// Feeds arbitrary bytes to the private-object carrier reader, which takes a file
// another computer sealed: it may only accept or refuse, and a carrier it
// accepts must hold chunks whose hashes and root it can recompute.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/private_object/carrier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::private_object;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto carrier = decode_carrier(bytes);
    if (!carrier) {
        return 0;
    }
    if (carrier->chunks.size() != chunk_count(carrier->manifest.original_size) ||
        chunk_root(carrier->chunks) != carrier->manifest.chunk_hash_root ||
        !safe_filename(carrier->manifest.original_filename)) {
        __builtin_trap();
    }
    for (const auto& chunk : carrier->chunks) {
        (void)canonical_base64(chunk.ciphertext_base64, chunk.ciphertext_bytes, ciphertext_label);
        (void)chunk_associated_data(carrier->manifest.attachment_manifest_id, chunk.ordinal,
                                    carrier->manifest.original_size);
    }
    (void)canonical_base64(carrier->content_key_envelope.wrapped_content_key, wrapped_key_bytes,
                           wrapped_key_label);
    return 0;
}
