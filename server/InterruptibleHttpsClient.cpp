/*
 * Lets another thread cut off an HTTPS request made through httplib's SSLClient, and caps how much
 * of the answer is read. Every socket the library opens reaches Adopt through the socket-options
 * hook. Adopt keeps a duplicate descriptor under the mutex, which Interrupt or a passed cap shuts
 * in both directions. An OpenSSL message callback records each session and hooks its read BIO.
 * OnRead then counts the raw bytes read after the handshake and fails the read that passes the
 * bound.
 */
#include "server/InterruptibleHttpsClient.h"

#include <openssl/ssl.h>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace
{
    socket_t DuplicateSocket(socket_t socket)
    {
#ifdef _WIN32
        WSAPROTOCOL_INFOW info;
        if (WSADuplicateSocketW(socket, GetCurrentProcessId(), &info) != 0)
            return INVALID_SOCKET;
        return WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_OVERLAPPED);
#else
        return ::dup(socket);
#endif
    }

    // Wakes every wait on the connection and fails every later read and
    // write, whichever descriptor of it they use.
    void ShutSocket(socket_t socket)
    {
#ifdef _WIN32
        ::shutdown(socket, SD_BOTH);
#else
        ::shutdown(socket, SHUT_RDWR);
#endif
    }

    void CloseSocket(socket_t socket)
    {
#ifdef _WIN32
        ::closesocket(socket);
#else
        ::close(socket);
#endif
    }

    void BlockBrokenPipeOnThisThread()
    {
#ifndef _WIN32
        sigset_t brokenPipe;
        sigemptyset(&brokenPipe);
        sigaddset(&brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
#endif
    }
}

InterruptibleHttpsClient::InterruptibleHttpsClient(const std::string& host, int port, size_t maxAnswerBytes)
    : client(host, port), maxAnswerBytes(maxAnswerBytes)
{
    BlockBrokenPipeOnThisThread();
    client.set_decompress(false);
    client.set_socket_options([this](socket_t socket) { Adopt(socket); });
    // Each connection's TLS session takes these from the context it is made
    // from.
    SSL_CTX_set_msg_callback(client.ssl_context(), &InterruptibleHttpsClient::OnTlsMessage);
    // Gives both callbacks this object as their argument.
    SSL_CTX_set_msg_callback_arg(client.ssl_context(), this);
}

InterruptibleHttpsClient::~InterruptibleHttpsClient()
{
    // Closes only the duplicate; the library closes its own descriptor.
    std::lock_guard lock(mutex);
    if (connection != INVALID_SOCKET)
        CloseSocket(connection);
}

void InterruptibleHttpsClient::Interrupt()
{
    std::lock_guard lock(mutex);
    interrupted = true;
    ShutLocked();
}

void InterruptibleHttpsClient::Adopt(socket_t socket)
{
    std::lock_guard lock(mutex);
    // A new connection replaces the previous duplicate, so at most one is held.
    if (connection != INVALID_SOCKET)
        CloseSocket(connection);
    connection = DuplicateSocket(socket);
    // Interrupted before this connection was opened: it fails at once too.
    if (interrupted)
        ShutLocked();
}

void InterruptibleHttpsClient::ShutLocked()
{
    if (connection != INVALID_SOCKET)
        ShutSocket(connection);
}

void InterruptibleHttpsClient::OnTlsMessage(int, int, int, const void*, size_t, SSL* ssl, void* self)
{
    static_cast<InterruptibleHttpsClient*>(self)->session = ssl;
    BIO* connection = SSL_get_rbio(ssl);
    // Hooks each read BIO only once; later messages only refresh `session`.
    if (connection == nullptr || BIO_get_callback_ex(connection) == &InterruptibleHttpsClient::OnRead)
        return;
    BIO_set_callback_arg(connection, static_cast<char*>(self));
    BIO_set_callback_ex(connection, &InterruptibleHttpsClient::OnRead);
}

long InterruptibleHttpsClient::OnRead(BIO* bio, int operation, const char*, size_t, int, long, int result,
                                      size_t* done)
{
    // Only finished reads that returned bytes count.
    if (operation != (BIO_CB_READ | BIO_CB_RETURN) || result <= 0)
        return result;
    auto& owner = *reinterpret_cast<InterruptibleHttpsClient*>(BIO_get_callback_arg(bio));
    // Handshake bytes are not counted.
    if (owner.session == nullptr || !SSL_is_init_finished(owner.session))
        return result;
    // With a bound of 1,000,000, the read that brings the total to 1,000,001 shuts the connection
    // and returns -1, which fails it.
    owner.answerBytes += *done;
    if (owner.answerBytes <= owner.maxAnswerBytes)
        return result;
    // Nothing more is read: the connection is shut as by Interrupt.
    std::lock_guard lock(owner.mutex);
    owner.ShutLocked();
    return -1;
}
