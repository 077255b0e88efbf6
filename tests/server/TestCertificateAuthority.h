/*
 * Builds a throwaway certificate authority with OpenSSL at run time. The constructor makes a key
 * and a self-signed root and writes the root to a PEM file. Each Issue makes a fresh key and a
 * leaf certificate signed by the root, then writes both files beside it. One counter, m_serial,
 * gives every certificate its serial number and names each issued pair of files. Any failing
 * OpenSSL step ends up in Fail, which throws.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ServerTesting
{
    // A server's certificate and private key as PEM files.
    struct CertificateFiles
    {
        std::filesystem::path Certificate;
        std::filesystem::path PrivateKey;
    };

    // A certificate authority made at run time (P-256 key, self-signed root
    // valid for a day) whose certificate lies as a PEM file in `folder`, and
    // which issues server certificates there. Throws std::runtime_error with
    // OpenSSL's reason when a step fails.
    class TestCertificateAuthority
    {
    public:
        TestCertificateAuthority(const std::filesystem::path& folder, const std::string& name)
            : m_folder(folder), m_name(name), m_key(MakeKey()), m_certificate(nullptr, X509_free)
        {
            // For the root, a null issuer selects the CA extensions, and passing its own key makes
            // it self-signed. The host name is unused.
            m_certificate = MakeCertificate(m_name, m_key.get(), nullptr, m_key.get(), "");
            // For example, the name "list" gives "list-ca.pem".
            m_certificatePath = m_folder / (m_name + "-ca.pem");
            WritePem(m_certificatePath, [this](FILE* file) { return PEM_write_X509(file, m_certificate.get()); });
        }

        TestCertificateAuthority(const TestCertificateAuthority&) = delete;
        TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

        const std::filesystem::path& CertificatePath() const { return m_certificatePath; }

        // A certificate for `hostName` (its subject alternative name and
        // common name) signed by this authority, with a fresh key.
        CertificateFiles Issue(const std::string& hostName)
        {
            Key key = MakeKey();
            // MakeCertificate has just incremented m_serial, so the stem carries this
            // certificate's serial. For example, the first Issue("localhost") for "list" writes
            // list-localhost-2.pem and list-localhost-2-key.pem (the root took serial 1). Repeated
            // issues for the same host therefore never overwrite each other.
            Certificate certificate = MakeCertificate(hostName, key.get(), m_certificate.get(), m_key.get(), hostName);
            const std::string stem = m_name + "-" + hostName + "-" + std::to_string(m_serial);
            CertificateFiles files{m_folder / (stem + ".pem"), m_folder / (stem + "-key.pem")};
            WritePem(files.Certificate, [&](FILE* file) { return PEM_write_X509(file, certificate.get()); });
            WritePem(files.PrivateKey, [&](FILE* file) {
                // A null cipher writes the private key unencrypted, so it can be loaded without a
                // passphrase.
                return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
            });
            return files;
        }

    private:
        using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
        using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

        // Takes the earliest error code from OpenSSL's error queue and formats it into a 256-byte
        // buffer, truncating longer text, after the step name.
        [[noreturn]] static void Fail(const std::string& step)
        {
            char reason[256] = {};
            ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
            throw std::runtime_error("test certificate: " + step + ": " + reason);
        }

        static Key MakeKey()
        {
            Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
            if (!key)
                Fail("EVP_EC_gen");
            return key;
        }

        static void AddExtension(X509* certificate, X509V3_CTX& context, int nid, const char* value)
        {
            // The value string is parsed in OpenSSL's config syntax. X509_add_ext stores its own
            // copy, so the extension is freed here.
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1)
                Fail("extension " + std::string(value));
            X509_EXTENSION_free(extension);
        }

        // A root when `issuer` is null, otherwise a server certificate for
        // `hostName`.
        Certificate MakeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                                    const std::string& hostName)
        {
            Certificate certificate(X509_new(), X509_free);
            X509* cert = certificate.get();
            // Version value 2 means X.509 v3, which extensions require. Serials start at 1, taken
            // by the root. Validity runs from one hour before now to one day after.
            if (cert == nullptr || X509_set_version(cert, 2) != 1 ||
                ASN1_INTEGER_set(X509_get_serialNumber(cert), ++m_serial) != 1 ||
                X509_gmtime_adj(X509_getm_notBefore(cert), -60 * 60) == nullptr ||
                X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 60 * 60) == nullptr || X509_set_pubkey(cert, key) != 1)
                Fail("certificate fields");

            X509_NAME* subject = X509_get_subject_name(cert);
            // A length of -1 makes OpenSSL take the string up to its terminating null.
            if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1 ||
                X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1)
                Fail("names");

            X509V3_CTX context;
            X509V3_set_ctx_nodb(&context);
            // The issuer certificate, or the certificate itself for a root, is what the "hash"
            // subject key identifier and other extensions are resolved against.
            X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
            if (issuer == nullptr)
            {
                // The root may sign certificates and revocation lists. Both constraints are marked
                // critical.
                AddExtension(cert, context, NID_basic_constraints, "critical,CA:TRUE");
                AddExtension(cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
                AddExtension(cert, context, NID_subject_key_identifier, "hash");
            }
            else
            {
                // The leaf is barred from acting as a CA and is limited to TLS server
                // authentication.
                AddExtension(cert, context, NID_basic_constraints, "critical,CA:FALSE");
                AddExtension(cert, context, NID_key_usage, "critical,digitalSignature");
                AddExtension(cert, context, NID_ext_key_usage, "serverAuth");
                // TLS clients check the host name against this subject alternative name.
                AddExtension(cert, context, NID_subject_alt_name, ("DNS:" + hostName).c_str());
            }
            // Signing with issuerKey uses the certificate's own key for the root and the root's
            // key for a leaf, over SHA-256. X509_sign returns 0 on failure.
            if (X509_sign(cert, issuerKey, EVP_sha256()) == 0)
                Fail("X509_sign");
            return certificate;
        }

        template <typename Write>
        static void WritePem(const std::filesystem::path& path, Write write)
        {
            // The PEM_write functions return 1 on success. Anything else, or a file that did not
            // open, is reported through Fail.
            std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb"), std::fclose);
            if (!file || write(file.get()) != 1)
                Fail("writing " + path.string());
        }

        std::filesystem::path m_folder;
        std::string m_name;
        Key m_key;
        Certificate m_certificate;
        std::filesystem::path m_certificatePath;
        // Incremented for each certificate made, root included, and shared by serial numbers and
        // file names.
        long m_serial = 0;
    };
}
