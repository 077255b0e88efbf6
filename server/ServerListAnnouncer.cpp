/*
 * Announces the server to the list over HTTPS without blocking the main loop. Update, on the main
 * thread, ends an overdue request and calls Announce once the interval has passed. Announce takes
 * a Snapshot, starts a jthread that runs Post, and then stops and joins the previous worker. Post
 * form-encodes the snapshot and posts it through InterruptibleHttpsClient; a 403 calls the Stop
 * hook, and any other failure is logged. Stop requests from the deadline or the destructor reach
 * the client through its stop token.
 */
#include "server/ServerListAnnouncer.h"

#include "framework/ReservedNames.h"
#include "server/InterruptibleHttpsClient.h"
#include "server/LoggedText.h"
#include "server/PlayerRegistry.h"
#include "server/RunningServer.h"
#include "server/ServerSettings.h"

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <httplib.h>
#include <spdlog/spdlog.h>

#ifndef FARLINK_SERVER_LIST_BASE_URL
#error "FARLINK_SERVER_LIST_BASE_URL must name the server list's HTTPS base address"
#endif

namespace
{
    // The static_assert below makes a build with a non-HTTPS address fail to compile.
    constexpr std::string_view ServerListBaseUrl = FARLINK_SERVER_LIST_BASE_URL;
    constexpr std::string_view kHttpsScheme = "https://";
    constexpr int kHttpsDefaultPort = 443;
    static_assert(ServerListBaseUrl.starts_with(kHttpsScheme), "the server list is only ever reached over HTTPS");

    constexpr int kStatusOk = 200;
    constexpr int kStatusForbidden = 403;

    ServerListAnnouncer::Snapshot SnapshotOf(RunningServer& server)
    {
        const ServerSettings& settings = server.GetSettings();
        ServerListAnnouncer::Snapshot snapshot;
        snapshot.Name = settings.Name;
        snapshot.Description = settings.Description;
        snapshot.IconUrl = settings.IconUrl;
        snapshot.Port = server.GetListenPort();
        snapshot.TickRate = settings.TickRate;
        snapshot.PlayerCount = static_cast<uint16_t>(static_cast<uint32_t>(server.GetPlayers().Size()));
        snapshot.MaxPlayers = settings.MaxPlayers;
        snapshot.Tags = settings.Tags;
        snapshot.Public = settings.Public;
        return snapshot;
    }

    // Letters, digits and -_.!~*'() pass unchanged; every other byte, space included, is
    // percent-encoded.
    bool IsUnreservedFormByte(unsigned char byte)
    {
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))
            return true;
        return std::string_view("-_.!~*'()").find(static_cast<char>(byte)) != std::string_view::npos;
    }

    void AppendFormEncoded(std::string& out, std::string_view value)
    {
        constexpr char kHexDigits[] = "0123456789ABCDEF";
        for (const char c : value)
        {
            const auto byte = static_cast<unsigned char>(c);
            if (IsUnreservedFormByte(byte))
            {
                out += c;
                continue;
            }
            out += '%';
            // High nibble, then low: byte 0xE9 gives %E9 and a space gives %20.
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        }
    }

    // The ten fields in ascending byte order of their keys.
    std::string BuildAnnounceForm(const ServerListAnnouncer::Snapshot& snapshot)
    {
        // Pairs are joined by '&', with none before the first; keys are written unencoded.
        std::string body;
        const auto add = [&body](std::string_view key, std::string_view value) {
            if (!body.empty())
                body += '&';
            body += key;
            body += '=';
            AppendFormEncoded(body, value);
        };
        add("desc", snapshot.Description);
        add("icon_url", snapshot.IconUrl);
        add("max_player_count", std::to_string(snapshot.MaxPlayers));
        add("name", snapshot.Name);
        add("player_count", std::to_string(snapshot.PlayerCount));
        add("port", std::to_string(snapshot.Port));
        add("public", snapshot.Public ? "true" : "false");
        add("tags", snapshot.Tags);
        add("tick", std::to_string(snapshot.TickRate));
        add("version", RunningServer::kVersion);
        return body;
    }

    // Host and port of an "https://host[:port]" address; anything else, a path
    // included, is refused.
    std::pair<std::string, int> ParseHttpsBaseUrl(std::string_view url)
    {
        // The lambda captures url before remove_prefix, so every refusal quotes the whole address
        // as given.
        const auto refuse = [url]() {
            return std::invalid_argument("not an https://host[:port] address: " + std::string(url));
        };
        if (!url.starts_with(kHttpsScheme))
            throw refuse();
        url.remove_prefix(kHttpsScheme.size());

        // Only the first colon splits: after the scheme, "host:8443" gives host "host" and digits
        // "8443"; with no colon the rest is the host and the port is 443.
        const size_t colon = url.find(':');
        const std::string_view host = url.substr(0, colon);
        // Any of these characters in the host means the address holds more than a host and a port.
        if (host.empty() || host.find_first_of("/?#@[]\\ ") != std::string_view::npos)
            throw refuse();
        if (colon == std::string_view::npos)
            return {std::string(host), kHttpsDefaultPort};

        const std::string_view digits = url.substr(colon + 1);
        int port = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // from_chars must consume every digit, so "80x", "" and "+80" are refused, as are 0 and
        // 70000 by range.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
            throw refuse();
        return {std::string(host), port};
    }
}

ServerListAnnouncer::Listing ServerListAnnouncer::BuildListing()
{
    return {std::string(ServerListBaseUrl), kAnnounceIntervalNs};
}

ServerListAnnouncer::ServerListAnnouncer(RunningServer* server, const Brannock::TimeSource& time, Listing listing)
    : ServerListAnnouncer(Hooks{[server]() { return SnapshotOf(*server); }, [server]() { server->Stop(); }, &time,
                                listing.AnnounceIntervalNs},
                          std::move(listing.BaseUrl))
{
}

ServerListAnnouncer::ServerListAnnouncer(RunningServer* server, std::string baseUrl)
    : ServerListAnnouncer(Hooks{[server]() { return SnapshotOf(*server); }, [server]() { server->Stop(); }},
                          std::move(baseUrl))
{
}

ServerListAnnouncer::ServerListAnnouncer(Hooks hooks, std::string baseUrl) : hooks(std::move(hooks))
{
    std::tie(host, port) = ParseHttpsBaseUrl(baseUrl);
}

ServerListAnnouncer::~ServerListAnnouncer()
{
    // There is no worker until an Announce has started its first thread.
    if (worker.joinable())
    {
        // The stop reaches Post's stop_callback, which interrupts the client, so the join waits
        // only for the worker to log and end.
        worker.request_stop();
        worker.join();
    }
}

void ServerListAnnouncer::Update()
{
    const int64_t now = hooks.Time->NowNs();
    // The deadline only interrupts the request; the worker ends by itself and is joined by the
    // next Announce or the destructor.
    if (requestDeadline && now >= *requestDeadline)
    {
        worker.request_stop();
        requestDeadline.reset();
    }
    // No announcement yet means due now, whatever the clock reads: a clock
    // that started less than a minute ago must not delay the first one.
    if (lastAnnounce && now - *lastAnnounce < hooks.AnnounceIntervalNs)
        return;
    Announce();
    // The clock is read after Announce, so the interval runs from its end: with 60 s and Announce
    // returning at 10 s, the next one is due at 70 s.
    lastAnnounce = hooks.Time->NowNs();
}

void ServerListAnnouncer::Announce()
{
    Snapshot snapshot = hooks.TakeSnapshot();
    std::jthread next;
    // Counted before the thread exists, so IsAnnouncing never reads 0 while a worker is starting;
    // the catch undoes the count.
    ++workersRunning;
    try
    {
        next = std::jthread([this, snapshot = std::move(snapshot)](std::stop_token stop) mutable {
            Post(std::move(stop), std::move(snapshot));
            // The count drops only after Post has returned, logging and the Stop hook included.
            --workersRunning;
        });
    }
    catch (const std::system_error& error)
    {
        // The previous worker keeps running under its old deadline.
        --workersRunning;
        spdlog::error("Server list announcement could not be started! {}", error.what());
        return;
    }
    // The stop ends the previous request at once, so the join does not wait
    // for the list.
    if (worker.joinable())
    {
        worker.request_stop();
        worker.join();
    }
    // next was never stopped and worker has just been joined, so this move only hands the new
    // thread over.
    worker = std::move(next);
    // Each request gets its own deadline: one started at 100 s is ended at the first tick at or
    // after 115 s.
    requestDeadline = hooks.Time->NowNs() + kRequestDeadlineNs;
}

void ServerListAnnouncer::Post(std::stop_token stop, Snapshot snapshot) const
{
    // A list under ".invalid" (the build's default) cannot exist: the
    // announcement fails as an unreachable one does, without asking a
    // name server.
    if (Brannock::IsReservedInvalidName(host))
    {
        // Logged the same way as a list that cannot be reached, so both cases read alike.
        spdlog::error("Server could not reach the server list! {}", httplib::to_string(httplib::Error::Connection));
        return;
    }
    const std::string body = BuildAnnounceForm(snapshot);

    // No client certificate; the list's chain is checked against the
    // system's trusted roots (OpenSSL's default verify paths) and its name
    // against the host.
    InterruptibleHttpsClient request(host, port, kMaxAnswerBytes);
    // Declared after the client, which it uses until it is gone.
    const std::stop_callback onStop(stop, [&request]() { request.Interrupt(); });
    httplib::SSLClient& client = request.Client();
    client.enable_server_certificate_verification(true);
    // Redirects are not followed, so the form only ever goes to the host that was parsed.
    client.set_follow_location(false);
    client.set_connection_timeout(kConnectionTimeoutSeconds, 0);
    client.set_read_timeout(kReadTimeoutSeconds, kReadTimeoutMicroseconds);

    // Blocks this worker until an answer, a time-out, the answer limit or an Interrupt.
    const httplib::Result result = client.Post(kAnnouncePath, body, kFormContentType);
    if (!result)
    {
        spdlog::error("Server could not reach the server list! {}", httplib::to_string(result.error()));
        return;
    }
    if (result->status == kStatusOk)
        return;
    if (result->status == kStatusForbidden)
    {
        // This runs on the worker thread, which is why the hook must be callable from any thread.
        hooks.Stop();
        return;
    }
    // The body comes from outside, so it passes through LoggedText before it is logged.
    spdlog::error("Server list error! {}", LoggedText(result->body));
}
