#pragma once

#include "TestCertificateAuthority.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace ServerTesting
{
    // A server list on 127.0.0.1 that is as slow as an overloaded one can be:
    // it sends one byte every `interval`, just inside any time-out that waits
    // for the next byte, for `trickledBytes` bytes, and then hangs up. Each
    // connection is served on a thread of its own, so a second request is
    // trickled to alongside the first. Stops and joins when it goes.
    class TricklingTlsList
    {
    public:
        enum class Phase
        {
            // The bytes of its TLS handshake, as they go on the wire.
            Handshake,
            // After a quick handshake and once the request is in, the
            // answer's status line, each byte a TLS record of its own.
            StatusLine,
        };

        TricklingTlsList(const CertificateFiles& files, Phase phase, std::chrono::milliseconds interval,
                         size_t trickledBytes)
            : m_phase(phase), m_interval(interval), m_trickledBytes(trickledBytes),
              m_context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free)
        {
            if (!m_context ||
                SSL_CTX_use_certificate_chain_file(m_context.get(), files.Certificate.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_context.get(), files.PrivateKey.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("trickling list: certificate or key refused");
            if (phase == Phase::StatusLine && trickledBytes > std::char_traits<char>::length(kAnswer))
                throw std::invalid_argument("trickling list: the answer is shorter than that");
            m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::listen(m_listener, 16) != 0 ||
                ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                throw std::runtime_error("trickling list: no loopback port");
            m_port = ntohs(address.sin_port);
            m_acceptor = std::thread([this]() { Accept(); });
        }

        ~TricklingTlsList()
        {
            {
                std::lock_guard lock(m_mutex);
                m_stopping = true;
            }
            m_acceptor.join();
            for (std::thread& connection : m_connections)
                connection.join();
            ::close(m_listener);
        }

        TricklingTlsList(const TricklingTlsList&) = delete;
        TricklingTlsList& operator=(const TricklingTlsList&) = delete;

        // The address as the announcer takes it, by name so that the host
        // name is checked against the certificate.
        std::string BaseUrl() const { return "https://localhost:" + std::to_string(m_port); }

        struct Counts
        {
            // Connections whose trickle has begun: a request is in flight.
            size_t Trickling = 0;
            // Connections the client hung up before the trickle was over.
            size_t CutShort = 0;
            // Connections trickled to the end.
            size_t Finished = 0;
        };

        Counts Now() const
        {
            std::lock_guard lock(m_mutex);
            return m_counts;
        }

        // Waits up to `timeout` until `done` holds for the counts.
        bool WaitFor(const std::function<bool(const Counts&)>& done, std::chrono::milliseconds timeout) const
        {
            std::unique_lock lock(m_mutex);
            return m_changed.wait_for(lock, timeout, [&]() { return done(m_counts); });
        }

    private:
        static constexpr const char* kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        static constexpr auto kPoll = std::chrono::milliseconds(10);

        bool Stopping() const
        {
            std::lock_guard lock(m_mutex);
            return m_stopping;
        }

        void Count(size_t Counts::*which)
        {
            std::lock_guard lock(m_mutex);
            ++(m_counts.*which);
            m_changed.notify_all();
        }

        void Accept()
        {
            while (!Stopping())
            {
                pollfd waiting{m_listener, POLLIN, 0};
                if (::poll(&waiting, 1, static_cast<int>(kPoll.count())) <= 0)
                    continue;
                const int connection = ::accept(m_listener, nullptr, nullptr);
                if (connection >= 0)
                    m_connections.emplace_back([this, connection]() { Serve(connection); });
            }
        }

        static void Drain(BIO* from, std::string& to)
        {
            char bytes[4096];
            int got = 0;
            while ((got = BIO_read(from, bytes, sizeof(bytes))) > 0)
                to.append(bytes, static_cast<size_t>(got));
        }

        // Headers and the body they announce: the answer starts only once the
        // client has sent everything, so that what ends the request is always
        // the wait for the answer, never a send still going on.
        static bool WholeRequest(const std::string& request)
        {
            const size_t headerEnd = request.find("\r\n\r\n");
            if (headerEnd == std::string::npos)
                return false;
            std::string headers = request.substr(0, headerEnd + 2);
            for (char& c : headers)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string name = "\r\ncontent-length:";
            const size_t at = headers.find(name);
            const size_t bodyBytes = at == std::string::npos ? 0 : std::stoul(headers.substr(at + name.size()));
            return request.size() >= headerEnd + 4 + bodyBytes;
        }

        // One connection: TLS through memory buffers, so that what goes on
        // the wire and when is this loop's choice.
        void Serve(int connection)
        {
            std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(m_context.get()), SSL_free);
            BIO* received = BIO_new(BIO_s_mem());
            BIO* toSend = BIO_new(BIO_s_mem());
            SSL_set_bio(tls.get(), received, toSend);
            SSL_set_accept_state(tls.get());

            std::string wire;
            std::string request;
            bool handshakeDone = false;
            bool requestIn = false;
            size_t trickled = 0;
            auto next = std::chrono::steady_clock::now();
            while (!Stopping())
            {
                pollfd waiting{connection, POLLIN, 0};
                if (::poll(&waiting, 1, static_cast<int>(kPoll.count())) > 0)
                {
                    char bytes[4096];
                    const ssize_t got = ::recv(connection, bytes, sizeof(bytes), 0);
                    if (got <= 0)
                    {
                        Count(&Counts::CutShort);
                        break;
                    }
                    BIO_write(received, bytes, static_cast<int>(got));
                }
                if (!handshakeDone && SSL_do_handshake(tls.get()) == 1)
                    handshakeDone = true;
                if (handshakeDone && !requestIn)
                {
                    char bytes[4096];
                    int got = 0;
                    while ((got = SSL_read(tls.get(), bytes, sizeof(bytes))) > 0)
                        request.append(bytes, static_cast<size_t>(got));
                    requestIn = WholeRequest(request);
                }
                const auto now = std::chrono::steady_clock::now();
                const bool due = now >= next;
                if (m_phase == Phase::StatusLine && requestIn && due)
                {
                    SSL_write(tls.get(), kAnswer + trickled, 1);
                    Trickled(trickled, next, now);
                }
                Drain(toSend, wire);
                size_t sendBytes = wire.size();
                if (m_phase == Phase::Handshake)
                {
                    sendBytes = due && !wire.empty() ? 1 : 0;
                    if (sendBytes > 0)
                        Trickled(trickled, next, now);
                }
                if (sendBytes > 0 && ::send(connection, wire.data(), sendBytes, MSG_NOSIGNAL) < 0)
                {
                    Count(&Counts::CutShort);
                    break;
                }
                wire.erase(0, sendBytes);
                if (trickled >= m_trickledBytes)
                {
                    Count(&Counts::Finished);
                    break;
                }
            }
            ::close(connection);
        }

        void Trickled(size_t& trickled, std::chrono::steady_clock::time_point& next,
                      std::chrono::steady_clock::time_point now)
        {
            if (trickled++ == 0)
                Count(&Counts::Trickling);
            next = now + m_interval;
        }

        Phase m_phase;
        std::chrono::milliseconds m_interval;
        size_t m_trickledBytes;
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_context;
        int m_listener = -1;
        int m_port = 0;
        mutable std::mutex m_mutex;
        mutable std::condition_variable m_changed;
        bool m_stopping = false;
        Counts m_counts;
        std::thread m_acceptor;
        // Touched only by the acceptor until it is joined.
        std::vector<std::thread> m_connections;
    };
}
