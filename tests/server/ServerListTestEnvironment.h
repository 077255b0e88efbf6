#pragma once

#include "server/ServerListAnnouncer.h"

#include "TempDir.h"
#include "TestCertificateAuthority.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace ServerTesting
{
    // Certificates for the test server lists, made once per test program.
    struct ServerListTls
    {
        // From the authority the process trusts, for "localhost".
        CertificateFiles Localhost;
        // From an authority nobody trusts, for "localhost".
        CertificateFiles UntrustedLocalhost;
        // From the trusted authority, for another host name.
        CertificateFiles OtherHost;
    };

    // Before any test runs, and so before any thread starts, makes the
    // certificates in a temporary folder and points OpenSSL's default verify
    // paths (SSL_CERT_FILE, SSL_CERT_DIR) at the trusted authority alone, so
    // the announcer is tested with the trust store it ships with.
    class ServerListTestEnvironment : public ::testing::Environment
    {
    public:
        void SetUp() override
        {
            m_folder = std::make_unique<TempDir>();
            TestCertificateAuthority trusted(m_folder->Path(), "trusted");
            TestCertificateAuthority untrusted(m_folder->Path(), "untrusted");
            m_tls = std::make_unique<ServerListTls>(ServerListTls{
                trusted.Issue("localhost"), untrusted.Issue("localhost"), trusted.Issue("elsewhere.invalid")});
            ::setenv("SSL_CERT_FILE", trusted.CertificatePath().c_str(), 1);
            ::setenv("SSL_CERT_DIR", m_folder->Path().c_str(), 1);
        }

        void TearDown() override
        {
            m_tls.reset();
            m_folder.reset();
        }

        const ServerListTls& Tls() const
        {
            if (!m_tls)
                throw std::logic_error("server list certificates used outside the test run");
            return *m_tls;
        }

    private:
        std::unique_ptr<TempDir> m_folder;
        std::unique_ptr<ServerListTls> m_tls;
    };

    // Registered with GoogleTest at start-up; GoogleTest owns it.
    inline ServerListTestEnvironment* const g_serverListTestEnvironment =
        static_cast<ServerListTestEnvironment*>(::testing::AddGlobalTestEnvironment(new ServerListTestEnvironment));

    inline const ServerListTls& TestTls() { return g_serverListTestEnvironment->Tls(); }

    // Waits up to `timeout` until `announcer`'s workers are done, so that the
    // outcome of its announcements is in before it goes (which would end a
    // request still running).
    inline bool WaitForAnnouncements(const ServerListAnnouncer& announcer,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (announcer.IsAnnouncing())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
}
