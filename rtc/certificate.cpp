#include "certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "format.h"

namespace {

template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BN_free>>;

constexpr long day = 24 * 60 * 60;

SdpFingerprint fingerprintOf(X509* certificate, const EVP_MD* digest, std::string algorithm) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    SdpFingerprint out{.algorithm = std::move(algorithm)};
    if (X509_digest(certificate, digest, bytes, &size) != 1) {
        return out;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0) {
            out.value += ':';
        }
        out.value += hex[bytes[i] >> 4];
        out.value += hex[bytes[i] & 15];
    }
    return out;
}

const EVP_MD* digestNamed(std::string_view algorithm) {
    if (algorithm == "sha-1") {
        return EVP_sha1();
    }
    if (algorithm == "sha-224") {
        return EVP_sha224();
    }
    if (algorithm == "sha-256") {
        return EVP_sha256();
    }
    if (algorithm == "sha-384") {
        return EVP_sha384();
    }
    if (algorithm == "sha-512") {
        return EVP_sha512();
    }
    return nullptr;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<DtlsCertificate> newDtlsCertificate() {
    KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    BignumPtr serial(BN_new());
    if (!key || !certificate || !serial) {
        return fail("could not make a DTLS key");
    }
    // 64 random bits, the top one cleared so the serial stays positive and at most 8 bytes.
    if (BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_clear_bit(serial.get(), 63) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get()))) {
        return fail("could not make a certificate serial number");
    }
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_set_version(certificate.get(), 2) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -day) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 29 * day) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("corvane-remote"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        return fail("could not sign the DTLS certificate");
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return fail("could not write the DTLS certificate");
    }
    return DtlsCertificate{
        .pem = bioText(bio.get()),
        .fingerprint = fingerprintOf(certificate.get(), EVP_sha256(), "sha-256")};
}

Result<SdpFingerprint> certificateFingerprint(std::string_view pem, std::string_view algorithm) {
    const EVP_MD* digest = digestNamed(algorithm);
    if (!digest) {
        return fail(textf("unknown fingerprint algorithm %q", algorithm));
    }
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) {
        return fail("no certificate in the PEM text");
    }
    SdpFingerprint out = fingerprintOf(certificate.get(), digest, std::string(algorithm));
    if (out.value.empty()) {
        return fail("could not hash the certificate");
    }
    return out;
}
