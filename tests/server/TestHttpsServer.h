#pragma once

#include "TestCertificateAuthority.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace ServerTesting
{
    // An HTTPS server on 127.0.0.1 at an ephemeral port, serving from a thread
    // of its own with the certificate in `files`. `routes` registers the
    // handlers before it starts; handlers run on the server's own threads.
    // Throws std::runtime_error when it cannot start. Stops and joins when it
    // goes, which waits for handlers still running.
    class TestHttpsServer
    {
    public:
        TestHttpsServer(const CertificateFiles& files, const std::function<void(httplib::Server&)>& routes)
            : m_server(files.Certificate.c_str(), files.PrivateKey.c_str())
        {
            if (!m_server.is_valid())
                throw std::runtime_error("test HTTPS server: certificate or key refused");
            routes(m_server);
            m_port = m_server.bind_to_any_port("127.0.0.1");
            if (m_port <= 0)
                throw std::runtime_error("test HTTPS server: no port");
            m_thread = std::thread([this]() { m_server.listen_after_bind(); });
            // A stop before the loop runs would be lost and the join would hang.
            while (!m_server.is_running())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

        ~TestHttpsServer()
        {
            m_server.stop();
            m_thread.join();
        }

        TestHttpsServer(const TestHttpsServer&) = delete;
        TestHttpsServer& operator=(const TestHttpsServer&) = delete;

        int Port() const { return m_port; }
        // The address as the announcer takes it, by name so that the host
        // name is checked against the certificate.
        std::string BaseUrl() const { return "https://localhost:" + std::to_string(m_port); }

    private:
        httplib::SSLServer m_server;
        int m_port = -1;
        std::thread m_thread;
    };
}
