#include <openssl/evp.h>

#include "sha256.h"

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* owned) const { EVP_MD_CTX_free(owned); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::add(std::span<const char> bytes) {
    if (state_->ok && !bytes.empty()) {
        state_->ok = EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) == 1;
    }
}

Result<std::string> Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->context.get(), digest, &size) != 1 ||
        size != 32) {
        return fail("SHA-256 could not be computed");
    }
    return hexDigits(std::span<const unsigned char>(digest, size));
}
