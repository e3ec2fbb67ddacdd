#include "sha256.h"
#include "win32.h"

namespace {

using U = std::uintptr_t;

const SystemProc procOpenAlgorithmProvider(L"bcrypt.dll", "BCryptOpenAlgorithmProvider");
const SystemProc procCloseAlgorithmProvider(L"bcrypt.dll", "BCryptCloseAlgorithmProvider");
const SystemProc procCreateHash(L"bcrypt.dll", "BCryptCreateHash");
const SystemProc procHashData(L"bcrypt.dll", "BCryptHashData");
const SystemProc procFinishHash(L"bcrypt.dll", "BCryptFinishHash");
const SystemProc procDestroyHash(L"bcrypt.dll", "BCryptDestroyHash");

// An NTSTATUS is 32 bits: the upper half of the register it comes back in means nothing. A
// function that could not be bound gives 0 from call(), so it is asked for first.
bool succeeded(const SystemProc& proc, std::uintptr_t status) {
    return proc.address() != nullptr && static_cast<std::uint32_t>(status) == 0;
}

void closeAlgorithm(void* algorithm) {
    procCloseAlgorithmProvider.call(reinterpret_cast<U>(algorithm), U(0));
}
void destroyHash(void* hash) {
    procDestroyHash.call(reinterpret_cast<U>(hash));
}
using UniqueAlgorithm = UniqueOwner<void*, closeAlgorithm>;
using UniqueHash = UniqueOwner<void*, destroyHash>;

}  // namespace

// Handles of the CNG provider and the hash; `ok` stays false once any call failed.
struct Sha256::State {
    UniqueAlgorithm algorithm;
    UniqueHash hash;
    bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    void* algorithm = nullptr;
    if (!succeeded(procOpenAlgorithmProvider,
                   procOpenAlgorithmProvider.call(reinterpret_cast<U>(&algorithm),
                                                  reinterpret_cast<U>(L"SHA256"), U(0), U(0)))) {
        return;
    }
    state_->algorithm.reset(algorithm);
    void* hash = nullptr;
    // No buffer of ours for the hash object: CNG allocates it itself since Windows 7.
    if (!succeeded(procCreateHash,
                   procCreateHash.call(reinterpret_cast<U>(algorithm), reinterpret_cast<U>(&hash),
                                       U(0), U(0), U(0), U(0), U(0)))) {
        return;
    }
    state_->hash.reset(hash);
    state_->ok = true;
}

Sha256::~Sha256() = default;

void Sha256::add(std::span<const char> bytes) {
    while (state_->ok && !bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
        state_->ok = succeeded(
            procHashData, procHashData.call(reinterpret_cast<U>(state_->hash.get()),
                                            reinterpret_cast<U>(bytes.data()), U(piece), U(0)));
        bytes = bytes.subspan(piece);
    }
}

Result<std::string> Sha256::hex() {
    unsigned char digest[32];
    if (!state_->ok ||
        !succeeded(procFinishHash,
                   procFinishHash.call(reinterpret_cast<U>(state_->hash.get()),
                                       reinterpret_cast<U>(digest), U(sizeof digest), U(0)))) {
        return fail("SHA-256 could not be computed");
    }
    return hexDigits(digest);
}
