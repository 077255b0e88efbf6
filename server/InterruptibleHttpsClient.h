#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include <httplib.h>

// An HTTPS client for one request that another thread can end at once, in
// whatever phase it is (TCP connect, TLS handshake, sending, waiting for or
// reading the answer), and that reads no more than a bound of the answer.
// The library's own time-outs only bound each wait for a byte; a peer that
// sends a byte now and then, or sends without end, is ended only by this.
//
// Build, configure and send on one thread, whose SIGPIPE this blocks for the
// rest of that thread's life: a write to a connection that Interrupt shut then
// fails instead of ending the process. So give it a thread of its own.
class InterruptibleHttpsClient
{
public:
    // A client for `host` and `port` that fails its request once more than
    // `maxAnswerBytes` have come from the peer after the TLS handshake (as
    // received, record framing included). Answers are taken as they come: a
    // compressed one is not unpacked, so that the bound holds for what is kept.
    InterruptibleHttpsClient(const std::string& host, int port, size_t maxAnswerBytes);
    ~InterruptibleHttpsClient();

    InterruptibleHttpsClient(const InterruptibleHttpsClient&) = delete;
    InterruptibleHttpsClient& operator=(const InterruptibleHttpsClient&) = delete;

    // For the request's settings and the request itself, on the client's
    // thread. The client's socket options are this object's: do not set them.
    httplib::SSLClient& Client() { return client; }

    // Any thread, any number of times, returns at once: shuts the client's
    // connection, and any it opens afterwards, so that the request fails with
    // the library's error for the phase it was in.
    void Interrupt();

private:
    // Each new connection of the client: kept (through a descriptor of our
    // own, so that the number cannot be reused under us) so that Interrupt
    // can shut it.
    void Adopt(socket_t connection);
    // The first TLS message of each session: from then on every read of its
    // connection goes through OnRead.
    static void OnTlsMessage(int writing, int version, int contentType, const void* data, size_t length, SSL* ssl,
                             void* self);
    // Counts what the peer sends once the handshake is done, and fails the
    // read that passes the bound, so that not a byte more reaches the library.
    static long OnRead(BIO* bio, int operation, const char* data, size_t length, int argument, long more, int result,
                       size_t* done);
    void ShutLocked();

    httplib::SSLClient client;
    const size_t maxAnswerBytes;
    // Only the client's thread (the TLS callbacks) touches these.
    SSL* session = nullptr;
    size_t answerBytes = 0;
    std::mutex mutex;
    socket_t connection = INVALID_SOCKET;
    bool interrupted = false;
};
