/*
 * Exercises ServerListAnnouncer against a test clock and local HTTPS lists, never a real server.
 * The fixture's Hooks give the announcer a snapshot function that counts calls and moves a
 * ManualTime forward, plus a stop function that records which thread called it. Each test builds
 * an announcer on a list URL, calls Update to start announcing, and waits with
 * WaitForAnnouncements. Most tests then let the announcer's scope end before reading the
 * RequestLog, the stop threads and the CapturedLog. Parameterised suites cover the form encoding,
 * status handling, oversized answers, unreachable or unverified lists, and lists that trickle
 * bytes.
 */
#include "server/ServerListAnnouncer.h"

#include "CapturedLog.h"
#include "ServerListTestEnvironment.h"
#include "TestHttpsServer.h"
#include "TricklingTlsList.h"
#include "support/ManualTime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace ServerTesting;
using namespace std::chrono_literals;

namespace
{
    // Nanoseconds per second, since the ManualTime counts in nanoseconds: 65 * kSecondNs is 65 s
    // on the announcer's clock.
    constexpr int64_t kSecondNs = 1'000'000'000;

    // What the list saw of one request.
    struct ReceivedRequest
    {
        std::string Method;
        std::string Path;
        // Holds an empty string when the request carried no Content-Type, which is httplib's
        // default for a missing header.
        std::string ContentType;
        std::string Body;
    };

    // Requests the test list received, shared with its handler threads.
    class RequestLog
    {
    public:
        // Returns how many requests have arrived, this one included.
        size_t Add(const httplib::Request& request)
        {
            std::lock_guard lock(m_mutex);
            // Appends under the lock and notifies, so a WaitFor on another thread wakes once the
            // count is reached.
            m_requests.push_back({request.method, request.path, request.get_header_value("Content-Type"), request.body});
            m_changed.notify_all();
            return m_requests.size();
        }

        // Returns a copy, so callers can inspect it while handler threads keep appending.
        std::vector<ReceivedRequest> All() const
        {
            std::lock_guard lock(m_mutex);
            return m_requests;
        }

        // Waits up to `timeout` for at least `count` requests.
        bool WaitFor(size_t count, std::chrono::milliseconds timeout) const
        {
            std::unique_lock lock(m_mutex);
            // The predicate form rechecks the count after spurious wakeups; the call returns false
            // if the timeout passes with fewer requests.
            return m_changed.wait_for(lock, timeout, [&]() { return m_requests.size() >= count; });
        }

    private:
        // Mutable so the const All and WaitFor can still lock and wait.
        mutable std::mutex m_mutex;
        mutable std::condition_variable m_changed;
        std::vector<ReceivedRequest> m_requests;
    };

    // A handler that records the request and answers with `status` and `body`.
    httplib::Server::Handler Answer(RequestLog& requests, int status, std::string body)
    {
        // Captures the log by reference, so the RequestLog must outlive any server that uses this
        // handler; status and body are copied into the lambda.
        return [&requests, status, body](const httplib::Request& request, httplib::Response& response) {
            requests.Add(request);
            response.status = status;
            response.set_content(body, "text/plain");
        };
    }

    // A loopback port held bound but not listening, so that connecting to it
    // is refused and no other program can take it meanwhile.
    class RefusingLoopbackPort
    {
    public:
        // The socket is opened here and checked in the body, where any failing step throws.
        RefusingLoopbackPort() : m_socket(::socket(AF_INET, SOCK_STREAM, 0))
        {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            // sin_port stays 0 from the zeroed address, so bind lets the kernel pick a free
            // loopback port, which getsockname then reads back.
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof(address);
            if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                throw std::runtime_error("no loopback port");
            // sin_port is in network byte order; ntohs gives the number for the URL.
            m_port = ntohs(address.sin_port);
        }
        ~RefusingLoopbackPort() { ::close(m_socket); }

        // Not copyable, so no two objects close the same descriptor.
        RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
        RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

        // Uses the https scheme although nothing serves TLS here; the connection is refused before
        // any handshake, which the tests expect to see logged as Connection.
        std::string BaseUrl() const { return "https://localhost:" + std::to_string(m_port); }

    private:
        int m_socket;
        int m_port = 0;
    };

    // These four values give the "Defaults" form body below; every other field keeps the
    // Snapshot's own default, which that body shows as empty, 0 or false.
    ServerListAnnouncer::Snapshot DefaultSnapshot()
    {
        ServerListAnnouncer::Snapshot snapshot;
        snapshot.Name = "Default";
        snapshot.Port = 11778;
        snapshot.TickRate = 60;
        snapshot.MaxPlayers = 4;
        return snapshot;
    }

    class ServerListAnnouncerTest : public ::testing::Test
    {
    protected:
        // The announcer's view of a server, on the test's clock.
        ServerListAnnouncer::Hooks Hooks()
        {
            // Each snapshot moves the clock by snapshotCostNs, so the announcer sees time pass
            // while Announce runs.
            return {[this]() {
                        ++snapshotsTaken;
                        time.Advance(std::chrono::nanoseconds(snapshotCostNs));
                        return snapshot;
                    },
                    [this]() {
                        // The stop hook can run on the announcer's worker thread, so the thread id
                        // is recorded under its own lock.
                        std::lock_guard lock(stopMutex);
                        stopThreads.push_back(std::this_thread::get_id());
                    },
                    &time};
        }

        // Copies under the lock for the same reason as RequestLog::All.
        std::vector<std::thread::id> StopThreads()
        {
            std::lock_guard lock(stopMutex);
            return stopThreads;
        }

        // Tests may change this before building the announcer; the snapshot hook returns it by
        // value at each call.
        ServerListAnnouncer::Snapshot snapshot = DefaultSnapshot();
        // Starts at 0, so the first Update sees a clock reading of zero.
        Brannock::Testing::ManualTime time{0};
        // How far the clock moves while Announce runs, standing in for a wait
        // on the previous worker.
        int64_t snapshotCostNs = 0;
        int snapshotsTaken = 0;
        std::mutex stopMutex;
        std::vector<std::thread::id> stopThreads;
        RequestLog requests;
        // Collects the announcer's log lines, which the tests compare as text.
        CapturedLog log;
    };
}

TEST_F(ServerListAnnouncerTest, AnnouncesAtTheFirstTickThenAMinuteAfterEachAnnounceReturned)
{
    // The first Announce moves the clock from 0 to 5 s, so the next one is due at 5 + 60 = 65 s.
    snapshotCostNs = 5 * kSecondNs;
    {
        RefusingLoopbackPort nothingListening;
        ServerListAnnouncer announcer(Hooks(), nothingListening.BaseUrl());
        // The clock reads 0, as a monotonic clock may shortly after boot.
        announcer.Update();
        ASSERT_TRUE(WaitForAnnouncements(announcer));
        EXPECT_EQ(snapshotsTaken, 1);

        // The interval runs from the end of Announce (5 s), not from its start.
        time.Set(64 * kSecondNs);
        // At 64 s only 59 s have passed since Announce returned, so nothing is taken.
        announcer.Update();
        EXPECT_EQ(snapshotsTaken, 1);
        // One nanosecond short of 65 s is still too early.
        time.Set(65 * kSecondNs - 1);
        announcer.Update();
        EXPECT_EQ(snapshotsTaken, 1);
        // At exactly 65 s the second snapshot is taken, and its cost moves the clock to 70 s.
        time.Set(65 * kSecondNs);
        announcer.Update();
        ASSERT_TRUE(WaitForAnnouncements(announcer));
        EXPECT_EQ(snapshotsTaken, 2);
        // The clock now reads 100 s, only 30 s after the second Announce ended at 70 s, so no
        // third snapshot is due.
        time.Advance(std::chrono::nanoseconds(30 * kSecondNs));
        announcer.Update();
        EXPECT_EQ(snapshotsTaken, 2);
    }
    // Each failure is logged once per announcement and stops nothing.
    const std::string line = "[error] Server could not reach the server list! Connection\n";
    // The refused port yields one line for each of the two announcements.
    EXPECT_EQ(log.Text(), line + line);
    EXPECT_TRUE(StopThreads().empty());
}

// One form-encoding case: Adjust edits the default snapshot and ExpectedBody is the whole form the
// list must receive.
struct FormCase
{
    const char* Label;
    void (*Adjust)(ServerListAnnouncer::Snapshot&);
    const char* ExpectedBody;
};

// gtest uses this to print a case by its label in failure output.
void PrintTo(const FormCase& c, std::ostream* out) { *out << c.Label; }

class ServerListAnnouncerFormTest : public ServerListAnnouncerTest, public ::testing::WithParamInterface<FormCase>
{
};

TEST_P(ServerListAnnouncerFormTest, PostsTheTenFieldsFormEncodedToAnnounce)
{
    // Applied before the announcer exists, so its first snapshot already carries the change.
    GetParam().Adjust(snapshot);
    {
        TestHttpsServer list(TestTls().Localhost, [&](httplib::Server& routes) {
            routes.Post(ServerListAnnouncer::kAnnouncePath, Answer(requests, 200, "ok"));
        });
        ServerListAnnouncer announcer(Hooks(), list.BaseUrl());
        announcer.Update();
        ASSERT_TRUE(WaitForAnnouncements(announcer));
    }
    const std::vector<ReceivedRequest> received = requests.All();
    // Prints the log on failure, since a failed request leaves its reason there instead of
    // reaching the list.
    ASSERT_EQ(received.size(), 1u) << log.Text();
    EXPECT_EQ(received[0].Method, "POST");
    EXPECT_EQ(received[0].Path, "/announce");
    EXPECT_EQ(received[0].ContentType, "application/x-www-form-urlencoded");
    // The expected bodies list keys in alphabetical order, with version always last.
    EXPECT_EQ(received[0].Body, GetParam().ExpectedBody);
    EXPECT_EQ(log.Text(), "");
}

// Ampersand shows spaces sent as %20 rather than + and & sent as %26. Utf8 shows each non-ASCII
// byte percent-encoded on its own. EveryField shows the marks -_.!~*'() passing through unchanged
// while : / ? = , and + are escaped, and it covers the largest port, a zero tick rate and a true
// public flag. The last argument names each instantiated test after its label.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerListAnnouncerFormTest,
    ::testing::Values(
        FormCase{"Defaults", [](ServerListAnnouncer::Snapshot&) {},
                 "desc=&icon_url=&max_player_count=4&name=Default&player_count=0&port=11778&public=false&tags=&tick=60"
                 "&version=385f9dd"},
        FormCase{"Ampersand", [](ServerListAnnouncer::Snapshot& s) { s.Name = "My Server & Co"; },
                 "desc=&icon_url=&max_player_count=4&name=My%20Server%20%26%20Co&player_count=0&port=11778"
                 "&public=false&tags=&tick=60&version=385f9dd"},
        FormCase{"Utf8", [](ServerListAnnouncer::Snapshot& s) { s.Name = "Zo\xC3\xAB \xE4\xB8\x96"; },
                 "desc=&icon_url=&max_player_count=4&name=Zo%C3%AB%20%E4%B8%96&player_count=0&port=11778"
                 "&public=false&tags=&tick=60&version=385f9dd"},
        FormCase{"EveryField",
                 [](ServerListAnnouncer::Snapshot& s) {
                     s.Name = "a=b";
                     s.Description = "-_.!~*'()";
                     s.IconUrl = "https://x.example/i.png?s=1";
                     s.Port = 65535;
                     s.TickRate = 0;
                     s.PlayerCount = 12;
                     s.MaxPlayers = 300;
                     s.Tags = "pvp,eu+";
                     s.Public = true;
                 },
                 "desc=-_.!~*'()&icon_url=https%3A%2F%2Fx.example%2Fi.png%3Fs%3D1&max_player_count=300&name=a%3Db"
                 "&player_count=12&port=65535&public=true&tags=pvp%2Ceu%2B&tick=0&version=385f9dd"}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return info.param.Label; });

// Digits, as many as asked for.
std::string Digits(size_t bytes)
{
    // Repeats the ten digits until there are at least `bytes` characters, then cuts to size:
    // Digits(12) gives "012345678901".
    std::string text;
    while (text.size() < bytes)
        text += "0123456789";
    text.resize(bytes);
    return text;
}

// Just under the most of an answer that is read, and just over it.
const std::string kLongBodyText = Digits(60'000);
// Initialised after kLongBodyText because it is defined later in the same file, and it stays valid
// as long as that string lives.
const char* const kLongBody = kLongBodyText.c_str();
// 70 * 1024 = 71,680 bytes, against the 60,000 of the long body.
const std::string kTooLongBodyText = Digits(70 * 1024);
const char* const kTooLongBody = kTooLongBodyText.c_str();

// Each well within what the HTTP library takes of one header.
constexpr size_t kFillerHeaderBytes = 4096;

// One answer from the list: its status and body, whether the stop hook must fire, and the exact
// log text expected.
struct AnswerCase
{
    const char* Label;
    int Status;
    const char* Body;
    bool Stops;
    const char* ExpectedLog;
    // Headers of kFillerHeaderBytes each, this many bytes of them in all,
    // beside the body.
    size_t FillerHeaderBytes = 0;
    // The answer's Content-Encoding, when not null.
    const char* ContentEncoding = nullptr;
};

// Prints the case by its label, as for FormCase.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.Label; }

class ServerListAnnouncerAnswerTest : public ServerListAnnouncerTest, public ::testing::WithParamInterface<AnswerCase>
{
};

TEST_P(ServerListAnnouncerAnswerTest, ActsOnTheStatus)
{
    // Atomic because the /moved handler sets it on the list's thread.
    std::atomic<bool> redirectFollowed = false;
    {
        TestHttpsServer list(TestTls().Localhost, [&](httplib::Server& routes) {
            routes.Post(ServerListAnnouncer::kAnnouncePath,
                        [&](const httplib::Request& request, httplib::Response& response) {
                            requests.Add(request);
                            response.status = GetParam().Status;
                            response.set_content(GetParam().Body, "text/plain");
                            // Any 3xx answer gets a Location header, so a client that follows
                            // redirects would reach /moved; the test expects that never to happen.
                            if (GetParam().Status / 100 == 3)
                                response.set_header("Location", "/moved");
                            // Adds one 4096-byte header per step while fewer than
                            // FillerHeaderBytes have been covered: for 70 * 1024 = 71,680 bytes
                            // that is 18 headers, 73,728 bytes in all.
                            for (size_t i = 0; i * kFillerHeaderBytes < GetParam().FillerHeaderBytes; ++i)
                                response.set_header("X-Filler-" + std::to_string(i),
                                                    std::string(kFillerHeaderBytes, 'f'));
                            // Only the header is set; the body is sent uncompressed, so the
                            // announcer has to take the bytes as they arrive.
                            if (GetParam().ContentEncoding != nullptr)
                                response.set_header("Content-Encoding", GetParam().ContentEncoding);
                        });
            routes.Post("/moved", [&](const httplib::Request&, httplib::Response&) { redirectFollowed = true; });
        });
        ServerListAnnouncer announcer(Hooks(), list.BaseUrl());
        announcer.Update();
        ASSERT_TRUE(WaitForAnnouncements(announcer));
    }
    // Exactly one request, so the announcer neither retries nor follows a redirect.
    ASSERT_EQ(requests.All().size(), 1u);
    EXPECT_FALSE(redirectFollowed);
    EXPECT_EQ(log.Text(), GetParam().ExpectedLog);
    const std::vector<std::thread::id> stops = StopThreads();
    if (GetParam().Stops)
    {
        ASSERT_EQ(stops.size(), 1u);
        // The stop must come from the worker rather than the test's main thread.
        EXPECT_NE(stops[0], std::this_thread::get_id()) << "the stop is requested from the worker";
    }
    else
    {
        EXPECT_TRUE(stops.empty());
    }
}

// The log line for an answer cut off at the read limit; for a 403 this means no stop either.
constexpr const char* kAnswerTooLong = "[error] Server could not reach the server list! Read\n";

// OtherSuccess shows that only 200 counts as accepted, with an empty body logged as nothing.
// Redirect shows the body logged literally, braces included. ServerError shows the newline
// replaced by "?". LongBody keeps the first 64 bytes of the 60,000, followed by "..." and the full
// size. The TooLong cases and TooLongHeader all end with the read error, whatever their status.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ServerListAnnouncerAnswerTest,
    ::testing::Values(AnswerCase{"Ok", 200, "welcome", false, ""},
                      AnswerCase{"Forbidden", 403, "banned", true, ""},
                      AnswerCase{"OtherSuccess", 204, "", false, "[error] Server list error! \n"},
                      AnswerCase{"Redirect", 302, "moved {} elsewhere", false,
                                 "[error] Server list error! moved {} elsewhere\n"},
                      AnswerCase{"NotFound", 404, "no such list", false, "[error] Server list error! no such list\n"},
                      // The body is cut and cannot start lines of its own.
                      AnswerCase{"ServerError", 500, "boom\nsecond line", false,
                                 "[error] Server list error! boom?second line\n"},
                      AnswerCase{"LongBody", 502, kLongBody, false,
                                 "[error] Server list error! 0123456789012345678901234567890123456789012345678901234567"
                                 "890123... (60000 bytes)\n"},
                      // Past the most that is read: no answer at all, whatever
                      // its status says.
                      AnswerCase{"TooLongBody", 502, kTooLongBody, false, kAnswerTooLong},
                      AnswerCase{"TooLongForbidden", 403, kTooLongBody, false, kAnswerTooLong},
                      AnswerCase{"TooLongHeader", 200, "", false, kAnswerTooLong, 70 * 1024},
                      // Taken as it came: unpacking could make any size of it.
                      AnswerCase{"Compressed", 500, "packed", false, "[error] Server list error! packed\n", 0, "gzip"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.Label; });

// An answer far past the read limit, built by Answer, which also reports how far the list got in
// `sent`.
struct HugeAnswerCase
{
    const char* Label;
    void (*Answer)(httplib::Response&, std::atomic<size_t>& sent);
};

void PrintTo(const HugeAnswerCase& c, std::ostream* out) { *out << c.Label; }

class ServerListAnnouncerHugeAnswerTest : public ServerListAnnouncerTest,
                                          public ::testing::WithParamInterface<HugeAnswerCase>
{
};

// 100 MiB in all, so reading everything would take far longer than the expected failure.
constexpr size_t kHugeAnswerBytes = 100 * 1024 * 1024;
// Sent 64 KiB at a time, so `sent` moves in steps the test can bound.
constexpr size_t kHugeAnswerPieceBytes = 64 * 1024;

// The request fails as soon as the most that is read has come, and the list
// is not read to its end.
TEST_P(ServerListAnnouncerHugeAnswerTest, FailsWithoutReadingItAll)
{
    // Atomic because the content providers update it on the list's thread.
    std::atomic<size_t> sent = 0;
    {
        TestHttpsServer list(TestTls().Localhost, [&](httplib::Server& routes) {
            routes.Post(ServerListAnnouncer::kAnnouncePath,
                        [&](const httplib::Request& request, httplib::Response& response) {
                            requests.Add(request);
                            GetParam().Answer(response, sent);
                        });
        });
        ServerListAnnouncer announcer(Hooks(), list.BaseUrl());
        announcer.Update();
        ASSERT_TRUE(WaitForAnnouncements(announcer));
    }
    // Logged as a read error, the same as the smaller too-long answers.
    EXPECT_EQ(log.Text(), "[error] Server could not reach the server list! Read\n");
    // What the connection's buffers took besides.
    EXPECT_LT(sent.load(), kHugeAnswerBytes / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServerListAnnouncerHugeAnswerTest,
    ::testing::Values(
        HugeAnswerCase{"WithLength",
                       [](httplib::Response& response, std::atomic<size_t>& sent) {
                           response.status = 200;
                           // Declares the whole 100 MiB as Content-Length up front, so the client
                           // knows the size before reading any of it.
                           response.set_content_provider(
                               kHugeAnswerBytes, "text/plain",
                               [&sent](size_t offset, size_t length, httplib::DataSink& sink) {
                                   // Writes no more than the provider asked for, at most 64 KiB,
                                   // and records the offset reached.
                                   const std::string piece(std::min(length, kHugeAnswerPieceBytes), '0');
                                   sent = offset + piece.size();
                                   return sink.write(piece.data(), piece.size());
                               });
                       }},
        HugeAnswerCase{"Chunked",
                       [](httplib::Response& response, std::atomic<size_t>& sent) {
                           response.status = 200;
                           // Chunked, so no length is declared and the client learns the size only
                           // by reading.
                           response.set_chunked_content_provider("text/plain", [&sent](size_t offset,
                                                                                       httplib::DataSink& sink) {
                               // Ends the stream once 100 MiB have been offered, though the test
                               // expects the client to stop long before.
                               if (offset >= kHugeAnswerBytes)
                               {
                                   sink.done();
                                   return true;
                               }
                               const std::string piece(kHugeAnswerPieceBytes, '0');
                               sent = offset + piece.size();
                               return sink.write(piece.data(), piece.size());
                           });
                       }}),
    [](const ::testing::TestParamInfo<HugeAnswerCase>& info) { return info.param.Label; });

// One list that must not receive the form: nothing listening, or a list whose certificate fails
// verification.
struct UnreachableCase
{
    const char* Label;
    // The list's certificate; none means nothing listens.
    const CertificateFiles* (*Certificate)();
    const char* ErrorName;
};

void PrintTo(const UnreachableCase& c, std::ostream* out) { *out << c.Label; }

class ServerListAnnouncerUnreachableTest : public ServerListAnnouncerTest,
                                           public ::testing::WithParamInterface<UnreachableCase>
{
};

TEST_P(ServerListAnnouncerUnreachableTest, LogsTheFailureAndSendsNothing)
{
    {
        RefusingLoopbackPort nothingListening;
        std::optional<TestHttpsServer> list;
        std::string baseUrl = nothingListening.BaseUrl();
        // With a certificate the list serves with it; otherwise the URL stays on the refusing
        // port.
        if (const CertificateFiles* certificate = GetParam().Certificate())
        {
            list.emplace(*certificate, [&](httplib::Server& routes) {
                routes.Post(ServerListAnnouncer::kAnnouncePath, Answer(requests, 200, "ok"));
            });
            baseUrl = list->BaseUrl();
        }
        ServerListAnnouncer announcer(Hooks(), baseUrl);
        announcer.Update();
        ASSERT_TRUE(WaitForAnnouncements(announcer));
    }
    EXPECT_EQ(log.Text(), std::string("[error] Server could not reach the server list! ") + GetParam().ErrorName + "\n");
    // A failed certificate check ends the request before the form is sent, so the handler never
    // records it.
    EXPECT_TRUE(requests.All().empty()) << "the form must not reach an unverified peer";
    EXPECT_TRUE(StopThreads().empty());
}

// Both an untrusted authority and a certificate for another host fail as SSLServerVerification,
// while a refused port fails as Connection.
INSTANTIATE_TEST_SUITE_P(
    Failures, ServerListAnnouncerUnreachableTest,
    ::testing::Values(
        UnreachableCase{"NothingListening", []() -> const CertificateFiles* { return nullptr; }, "Connection"},
        UnreachableCase{"UntrustedAuthority", []() { return &TestTls().UntrustedLocalhost; },
                        "SSLServerVerification"},
        UnreachableCase{"OtherHostName", []() { return &TestTls().OtherHost; }, "SSLServerVerification"}),
    [](const ::testing::TestParamInfo<UnreachableCase>& info) { return info.param.Label; });

// A list under the reserved .invalid domain, as the build's default is, fails
// as an unreachable one does, at once, without a name server being asked.
TEST_F(ServerListAnnouncerTest, AListUnderInvalidIsNeverLookedUp)
{
    // Mixed case, an explicit port and the bare "invalid" name are all expected to fail the same
    // way.
    for (const char* url : {"https://serverlist.farlink.invalid", "https://LIST.INVALID:8443", "https://invalid"})
    {
        SCOPED_TRACE(url);
        const auto start = std::chrono::steady_clock::now();
        {
            ServerListAnnouncer announcer(Hooks(), url);
            announcer.Update();
            ASSERT_TRUE(WaitForAnnouncements(announcer));
        }
        // Five seconds bounds each attempt, well short of any name server time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    const std::string line = "[error] Server could not reach the server list! Connection\n";
    EXPECT_EQ(log.Text(), line + line + line);
    // A snapshot is still taken for each attempt, three in all, before the request fails.
    EXPECT_EQ(snapshotsTaken, 3);
}

// The list holds the request past the read time-out while the main thread
// keeps ticking; Update never waits for the network.
TEST_F(ServerListAnnouncerTest, MainLoopKeepsTickingWhileARequestHangs)
{
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int ticksWhileInFlight = 0;
    {
        TestHttpsServer list(TestTls().Localhost, [&](httplib::Server& routes) {
            // Holds the request for up to five seconds or until released, longer than the
            // announcer waits to read.
            routes.Post(ServerListAnnouncer::kAnnouncePath, [&](const httplib::Request& request, httplib::Response&) {
                requests.Add(request);
                std::unique_lock lock(mutex);
                released.wait_for(lock, 5s, [&]() { return release; });
            });
        });
        ServerListAnnouncer announcer(Hooks(), list.BaseUrl());
        announcer.Update();
        // Update has returned; the request is being held by the list.
        ASSERT_TRUE(requests.WaitFor(1, 5s));

        // Ticks for two seconds of real time, each moving the announcer's clock 16 ms: at most
        // about 1,000 ticks, or 16 s of clock, well under the one-minute interval.
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end)
        {
            time.Advance(std::chrono::milliseconds(16));
            announcer.Update();
            ++ticksWhileInFlight;
            std::this_thread::sleep_for(2ms);
        }
        {
            // Set under the lock so the held handler sees it, then woken so the list can shut down
            // promptly.
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    }
    // Over 100 ticks in two seconds shows that Update never blocked on the held request.
    EXPECT_GT(ticksWhileInFlight, 100);
    EXPECT_EQ(snapshotsTaken, 1);
    // The held request ends as a read error, logged once.
    EXPECT_EQ(log.Text(), "[error] Server could not reach the server list! Read\n");
}

// One stage at which the list trickles: the TLS handshake or the status line.
struct SlowListCase
{
    const char* Label;
    TricklingTlsList::Phase Phase;
    // What the library calls a request ended in that phase.
    const char* ErrorName;
};

void PrintTo(const SlowListCase& c, std::ostream* out) { *out << c.Label; }

// A list that sends a byte a second, each just inside the time-out that
// waits for it, for half a minute: far longer than the waits below, which a
// loaded machine may stretch to many seconds.
class ServerListAnnouncerSlowListTest : public ServerListAnnouncerTest,
                                        public ::testing::WithParamInterface<SlowListCase>
{
protected:
    // 30 bytes at one a second keep a request alive for 30 s, beyond kPatience.
    static constexpr size_t kTrickledBytes = 30;
    // The longest any wait here allows, generous enough for a loaded machine.
    static constexpr auto kPatience = std::chrono::seconds(20);

    // Built per test from the case's phase, before the test body runs.
    TricklingTlsList list{TestTls().Localhost, GetParam().Phase, 1s, kTrickledBytes};

    std::string FailureLine() const
    {
        return std::string("[error] Server could not reach the server list! ") + GetParam().ErrorName + "\n";
    }

    // Waits until the list's counts satisfy `done`, or until the timeout passes.
    bool WaitFor(const std::function<bool(const TricklingTlsList::Counts&)>& done, std::chrono::milliseconds timeout)
    {
        return list.WaitFor(done, timeout);
    }
};

// The next announcement, and the announcer's end, end the request still
// running at once: neither waits for the list to finish its trickle.
TEST_P(ServerListAnnouncerSlowListTest, TheNextAnnouncementAndTheTeardownEndTheRequestRunning)
{
    {
        ServerListAnnouncer announcer(Hooks(), list.BaseUrl());
        announcer.Update();
        ASSERT_TRUE(WaitFor([](const auto& counts) { return counts.Trickling == 1; }, kPatience));

        // A full interval later the next Update starts a new announcement while the first request
        // is still trickling.
        time.Advance(std::chrono::nanoseconds(ServerListAnnouncer::kAnnounceIntervalNs));
        announcer.Update();
        // No request has run to its end, so the new announcement did not wait for the old one.
        EXPECT_EQ(list.Now().Finished, 0u) << "the announcement waited for the previous request";
        // The first request is cut short and the second is now trickling.
        ASSERT_TRUE(WaitFor([](const auto& counts) { return counts.CutShort == 1 && counts.Trickling == 2; }, kPatience));
    }
    // Leaving the scope ends the announcer without waiting for the second request to finish.
    EXPECT_EQ(list.Now().Finished, 0u) << "the teardown waited for the request";
    // Teardown cuts the second request short, making two.
    EXPECT_TRUE(WaitFor([](const auto& counts) { return counts.CutShort == 2; }, kPatience));
    EXPECT_EQ(snapshotsTaken, 2);
    EXPECT_EQ(log.Text(), FailureLine() + FailureLine());
}

// No request outlives its deadline, counted from its start on the
// announcer's clock, though the list keeps every time-out from running out.
TEST_P(ServerListAnnouncerSlowListTest, ARequestEndsAtItsDeadline)
{
    {
        ServerListAnnouncer announcer(Hooks(), list.BaseUrl());
        announcer.Update();
        ASSERT_TRUE(WaitFor([](const auto& counts) { return counts.Trickling == 1; }, kPatience));

        // One nanosecond before the deadline the request is still running; the 300 ms wait checks
        // that nothing cut it.
        time.Advance(std::chrono::nanoseconds(ServerListAnnouncer::kRequestDeadlineNs - 1));
        announcer.Update();
        EXPECT_FALSE(WaitFor([](const auto& counts) { return counts.CutShort > 0; }, 300ms)) << "ended early";

        // Reaching the deadline on the announcer's clock, as seen by Update, ends the request.
        time.Advance(std::chrono::nanoseconds(1));
        announcer.Update();
        EXPECT_TRUE(WaitFor([](const auto& counts) { return counts.CutShort == 1; }, kPatience));
        EXPECT_EQ(list.Now().Finished, 0u);
    }
    EXPECT_EQ(snapshotsTaken, 1);
    EXPECT_EQ(log.Text(), FailureLine());
}

// A trickled handshake fails as SSLConnection and a trickled status line as Read.
INSTANTIATE_TEST_SUITE_P(
    Phases, ServerListAnnouncerSlowListTest,
    ::testing::Values(SlowListCase{"Handshake", TricklingTlsList::Phase::Handshake, "SSLConnection"},
                      SlowListCase{"StatusLine", TricklingTlsList::Phase::StatusLine, "Read"}),
    [](const ::testing::TestParamInfo<SlowListCase>& info) { return info.param.Label; });

TEST(ServerListAnnouncerAddress, TakesOnlyHttpsWithAHostAndAnOptionalPort)
{
    // Empty hooks are enough, since only the constructor's URL check is exercised.
    const auto make = [](const std::string& url) { ServerListAnnouncer announcer(ServerListAnnouncer::Hooks{}, url); };
    for (const char* good : {"https://localhost", "https://serverlist.example.invalid:8443", "https://127.0.0.1:1"})
        EXPECT_NO_THROW(make(good)) << good;
    // Rejected in turn: a plain http scheme, no scheme, no host, a port without a host, a path, an
    // empty port, port 0, port 65536, a non-digit port, user info and an upper-case scheme.
    for (const char* bad : {"http://localhost", "localhost", "https://", "https://:443", "https://host/announce",
                            "https://host:", "https://host:0", "https://host:65536", "https://host:44x",
                            "https://user@host", "HTTPS://host"})
        EXPECT_THROW(make(bad), std::invalid_argument) << bad;
}
