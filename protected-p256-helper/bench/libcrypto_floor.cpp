// The floor the helper's benchmark measures beside it: the least a process
// linked with the system's libcrypto does for the same answer, through the
// library's ordinary interface. "describe KEY" prints the public point of a
// DER P-256 private key; "sign KEY DIGEST" prints the DER signature of a
// 32-byte digest. Both in hex, each on one line.
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

std::vector<unsigned char> read_file(const char* path) {
    std::vector<unsigned char> bytes;
    if (std::FILE* file = std::fopen(path, "rb")) {
        std::array<unsigned char, 4096> buffer{};
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0;) {
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
        }
        std::fclose(file);
    }
    return bytes;
}

void print_hex(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        std::printf("%02x", bytes[i]);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const std::string_view mode = argv[1];
    const std::vector<unsigned char> der = read_file(argv[2]);
    const unsigned char* cursor = der.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(der.size()));
    if (key == nullptr) {
        return 1;
    }
    if (mode == "describe") {
        std::array<unsigned char, 65> point{};
        std::size_t size = 0;
        if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(),
                                            &size) != 1) {
            return 1;
        }
        print_hex(point.data(), size);
        return 0;
    }
    const std::vector<unsigned char> digest =
        argc > 3 ? read_file(argv[3]) : std::vector<unsigned char>{};
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    std::array<unsigned char, 80> signature{};
    std::size_t size = signature.size();
    if (mode != "sign" || digest.size() != 32 || context == nullptr ||
        EVP_PKEY_sign_init(context) != 1 ||
        EVP_PKEY_sign(context, signature.data(), &size, digest.data(), digest.size()) != 1) {
        return 1;
    }
    print_hex(signature.data(), size);
    return 0;
}
