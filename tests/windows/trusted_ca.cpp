#include "trusted_ca.h"

#include <windows.h>

#include <wincrypt.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "win32.h"

namespace {

// Owns an open certificate store.
class CertificateStore {
public:
    explicit CertificateStore(HCERTSTORE store) : store_(store) {}
    ~CertificateStore() {
        if (store_ != nullptr) {
            CertCloseStore(store_, 0);
        }
    }
    CertificateStore(CertificateStore&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)) {}
    CertificateStore& operator=(CertificateStore other) noexcept {
        std::swap(store_, other.store_);
        return *this;
    }

    HCERTSTORE get() const { return store_; }

private:
    HCERTSTORE store_ = nullptr;
};

[[noreturn]] void failWith(const char* call) {
    throw std::runtime_error(callError(call, GetLastError()).message());
}

}  // namespace

void trustCertificateAuthority(const std::string& pemPath) {
    // Tests of one process may each ask; the store needs the certificate only once.
    static std::mutex mutex;
    static std::set<std::string> added;
    const std::lock_guard lock(mutex);
    if (added.contains(pemPath)) {
        return;
    }
    const std::string pem = readFile(pemPath);
    if (pem.empty()) {
        throw std::runtime_error("no CA certificate at " + pemPath);
    }
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
        failWith("CryptStringToBinaryA");
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr)) {
        failWith("CryptStringToBinaryA");
    }
    const CertificateStore root(CertOpenSystemStoreW(0, L"ROOT"));
    if (root.get() == nullptr) {
        failWith("CertOpenSystemStoreW");
    }
    if (!CertAddEncodedCertificateToStore(root.get(), X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        failWith("CertAddEncodedCertificateToStore");
    }
    added.insert(pemPath);
}
