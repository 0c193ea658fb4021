// velkin_link: a TCP proxy on loopback that makes a local service look as if
// it sat at the far end of a wide-area link.
//   velkin_link --upstream PORT [--port PORT] [--rate MIB] [--delay MS]
//               [--cap MIB] [--stats FILE]
// - each connection is held to --rate MiB/s in each direction (default 25);
// - every byte arrives --delay ms after the link sent it (default 20, in both
//   directions): bytes in flight wait in a queue with their release time, so
//   the delay adds latency, not a throughput limit;
// - a new connection sends its first bytes one round trip late (the handshake);
// - all connections share --cap MiB/s per direction (default 400);
// 0 for a rate or the cap means unlimited. The first line of stdout is the
// port it listens on (a free one unless --port is given). The counters go to
// the stats file as one line on SIGUSR1 and on exit (SIGTERM, SIGINT);
// SIGUSR2 resets them and writes the zeroes, so a script can wait for the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t chunk_size = size_t{64} * 1024;
constexpr int64_t ms = 1000000;  // in nanoseconds
// How far ahead of the link's sending a connection may read from its source:
// enough to keep the link busy between wake-ups, little enough to keep pacing.
constexpr int64_t read_ahead = 5 * ms;

struct settings_t {
    int upstream_port = 0;
    int port = 0;
    double rate = 25;  // MiB/s
    double delay_ms = 20;
    double cap = 400;  // MiB/s
    std::string stats_path;
};

struct counters_t {
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> bytes_to_client{0};
};

settings_t settings;
counters_t counters;
std::mutex stats_mutex;

int64_t now_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Nanoseconds to send BYTES at MIB_PER_S (0: unlimited).
int64_t send_time(size_t bytes, double mib_per_s)
{
    return mib_per_s > 0 ? static_cast<int64_t>(static_cast<double>(bytes) * 1e9 / (mib_per_s * 1048576.0)) : 0;
}

// The total cap of one direction: a token bucket kept as the time at which
// everything reserved so far has gone out, allowing a short burst.
struct shared_link_t {
    std::mutex mutex;
    int64_t free_at = 0;

    // When BYTES handed over at NOW have gone out.
    int64_t reserve(size_t bytes, int64_t now)
    {
        if (settings.cap <= 0)
            return now;
        std::lock_guard<std::mutex> lock(mutex);
        free_at = std::max(free_at, now - read_ahead) + send_time(bytes, settings.cap);
        return free_at;
    }
};

shared_link_t link_up, link_down;

struct chunk_t {
    int64_t due;  // when it reaches the far end
    std::unique_ptr<char[]> data;
    size_t size;  // 0: the sender closed its side
    size_t sent;
};

// One direction of one connection: what was read from FROM and is on its
// way to TO.
struct direction_t {
    direction_t(int from_fd, int to_fd, bool toward_client, shared_link_t& link, int64_t first_send, size_t window)
        : from(from_fd), to(to_fd), to_client(toward_client), total(&link), wire_free(first_send), max_queued(window)
    {
    }

    int from;
    int to;
    bool to_client;
    shared_link_t* total;
    int64_t wire_free;  // when the link has sent everything read so far
    std::deque<chunk_t> line;
    size_t queued = 0;
    size_t max_queued;  // bytes read and not yet delivered, at most
    bool read_done = false;
    bool write_done = false;
    bool blocked = false;  // TO's buffer is full
    int header_match = 0;  // progress through "\r\n\r\n"
};

bool may_read(const direction_t& d, int64_t now)
{
    return !d.read_done && d.queued < d.max_queued && d.wire_free <= now + read_ahead;
}

// Requests carry no body, so each end of a header block is one request.
void count_requests(direction_t& d, const char* data, size_t size)
{
    static const char end[] = "\r\n\r\n";
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == end[d.header_match])
            ++d.header_match;
        else
            d.header_match = data[i] == '\r' ? 1 : 0;
        if (d.header_match == 4) {
            ++counters.requests;
            d.header_match = 0;
        }
    }
}

class connection_t {
public:
    connection_t(int client, int upstream, int64_t accepted)
        : m_client(client),
          m_upstream(upstream),
          m_delay(static_cast<int64_t>(settings.delay_ms * ms)),
          m_up(client, upstream, false, link_up, accepted + 2 * m_delay, window()),  // after the handshake
          m_down(upstream, client, true, link_down, accepted, window())
    {
    }
    ~connection_t()
    {
        ::close(m_client);
        ::close(m_upstream);
    }
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    void serve()
    {
        for (;;) {
            const int64_t now = now_ns();
            for (direction_t* d : {&m_up, &m_down}) {
                if (!deliver(*d, now))
                    return;
                while (may_read(*d, now)) {
                    const int got = take_in(*d, now);
                    if (got < 0)
                        return;
                    if (got == 0)
                        break;
                }
            }
            if (m_up.write_done && m_down.write_done)
                return;
            if (!wait(now))
                return;
        }
    }

private:
    std::unique_ptr<char[]> buffer()
    {
        if (m_spare.empty())
            return std::unique_ptr<char[]>(new char[chunk_size]);
        auto taken = std::move(m_spare.back());
        m_spare.pop_back();
        return taken;
    }

    // Reads what FROM has into the link: 1 when something was read, 0 when
    // nothing is there yet, -1 on a failure.
    int take_in(direction_t& d, int64_t now)
    {
        auto data = buffer();
        const ssize_t n = ::recv(d.from, data.get(), chunk_size, MSG_DONTWAIT);
        if (n < 0) {
            m_spare.push_back(std::move(data));
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
        }
        const int64_t start = std::max(now, d.wire_free);
        if (n == 0) {
            d.read_done = true;
            m_spare.push_back(std::move(data));
            d.line.push_back({start + m_delay, nullptr, 0, 0});
            return 0;
        }
        const size_t size = static_cast<size_t>(n);
        if (!d.to_client)
            count_requests(d, data.get(), size);
        d.wire_free = std::max(start + send_time(size, settings.rate), d.total->reserve(size, now));
        d.line.push_back({d.wire_free + m_delay, std::move(data), size, 0});
        d.queued += size;
        return 1;
    }

    // Hands TO what has arrived by NOW; false on a failure.
    bool deliver(direction_t& d, int64_t now)
    {
        while (!d.blocked && !d.line.empty() && d.line.front().due <= now) {
            chunk_t& chunk = d.line.front();
            if (chunk.size == 0) {
                ::shutdown(d.to, SHUT_WR);
                d.write_done = true;
                d.line.pop_front();
                continue;
            }
            const ssize_t n = ::send(d.to, chunk.data.get() + chunk.sent, chunk.size - chunk.sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    d.blocked = true;
                    break;
                }
                return false;
            }
            chunk.sent += static_cast<size_t>(n);
            if (d.to_client)
                counters.bytes_to_client += static_cast<uint64_t>(n);
            if (chunk.sent < chunk.size) {
                d.blocked = true;
                break;
            }
            d.queued -= chunk.size;
            m_spare.push_back(std::move(chunk.data));
            d.line.pop_front();
        }
        return true;
    }

    // Sleeps until a socket is ready or the next byte is due; false on a failure.
    bool wait(int64_t now)
    {
        int64_t wake = INT64_MAX;
        pollfd fds[2] = {{m_client, 0, 0}, {m_upstream, 0, 0}};
        for (direction_t* d : {&m_up, &m_down}) {
            pollfd& from = d->from == m_client ? fds[0] : fds[1];
            pollfd& to = d->to == m_client ? fds[0] : fds[1];
            if (may_read(*d, now))
                from.events |= POLLIN;
            else if (!d->read_done && d->queued < d->max_queued)
                wake = std::min(wake, d->wire_free - read_ahead);
            if (d->blocked)
                to.events |= POLLOUT;
            else if (!d->line.empty())
                wake = std::min(wake, d->line.front().due);
        }
        timespec timeout{};
        if (wake != INT64_MAX) {
            const int64_t left = std::max<int64_t>(wake - now, 0);
            timeout.tv_sec = static_cast<time_t>(left / 1000000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000000);
        }
        if (::ppoll(fds, 2, wake != INT64_MAX ? &timeout : nullptr, nullptr) < 0 && errno != EINTR)
            return false;
        for (direction_t* d : {&m_up, &m_down}) {
            const pollfd& to = d->to == m_client ? fds[0] : fds[1];
            if (to.revents & (POLLOUT | POLLERR | POLLHUP))
                d->blocked = false;  // writable, or failed: the next send tells
        }
        return true;
    }

    // Room for a round trip of bytes at the connection's rate, like a TCP
    // window that never limits it.
    size_t window() const
    {
        if (settings.rate <= 0)
            return size_t{32} * 1024 * 1024;
        const double seconds = static_cast<double>(2 * m_delay + read_ahead) / 1e9;
        return std::max(static_cast<size_t>(settings.rate * 1048576.0 * seconds), 4 * chunk_size);
    }

    int m_client;
    int m_upstream;
    int64_t m_delay;
    direction_t m_up;
    direction_t m_down;
    std::vector<std::unique_ptr<char[]>> m_spare;
};

void write_stats()
{
    if (settings.stats_path.empty())
        return;
    std::lock_guard<std::mutex> lock(stats_mutex);
    const std::string temporary = settings.stats_path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return;
    (void)std::fprintf(file, "connections=%llu requests=%llu bytes_to_client=%llu\n",
                       static_cast<unsigned long long>(counters.connections.load()),
                       static_cast<unsigned long long>(counters.requests.load()),
                       static_cast<unsigned long long>(counters.bytes_to_client.load()));
    if (std::fclose(file) == 0)
        (void)std::rename(temporary.c_str(), settings.stats_path.c_str());
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listen_on(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 256) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    port = ntohs(address.sin_port);
    return fd;
}

int connect_upstream()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(settings.upstream_port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Small requests and answers go out at once: the link's delay is the only wait.
void set_no_delay(int fd)
{
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

void accept_loop(int listen_fd)
{
    for (;;) {
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const int64_t accepted = now_ns();
        ++counters.connections;
        const int upstream = connect_upstream();
        if (upstream < 0) {
            ::close(client);  // the service is gone: the client sees a closed connection
            continue;
        }
        set_no_delay(client);
        set_no_delay(upstream);
        std::thread([client, upstream, accepted] {
            connection_t connection(client, upstream, accepted);
            connection.serve();
        }).detach();
    }
}

double number_option(const char* name, const char* value)
{
    char* end = nullptr;
    const double number = std::strtod(value, &end);
    if (end == value || *end != '\0' || number < 0)
        throw std::runtime_error(std::string("bad value for ") + name + ": " + value);
    return number;
}

void parse_options(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            throw std::runtime_error("missing value for " + name);
        const char* value = argv[++i];
        if (name == "--upstream")
            settings.upstream_port = static_cast<int>(number_option(argv[i - 1], value));
        else if (name == "--port")
            settings.port = static_cast<int>(number_option(argv[i - 1], value));
        else if (name == "--rate")
            settings.rate = number_option(argv[i - 1], value);
        else if (name == "--delay")
            settings.delay_ms = number_option(argv[i - 1], value);
        else if (name == "--cap")
            settings.cap = number_option(argv[i - 1], value);
        else if (name == "--stats")
            settings.stats_path = value;
        else
            throw std::runtime_error("unknown option " + name);
    }
    if (settings.upstream_port <= 0 || settings.upstream_port > 65535 || settings.port > 65535)
        throw std::runtime_error("--upstream PORT is required");
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* const usage =
        "usage: velkin_link --upstream PORT [--port PORT] [--rate MIB] [--delay MS] [--cap MIB] [--stats FILE]\n";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        (void)std::fputs(usage, stdout);
        return 0;
    }
    int listen_fd = -1;
    try {
        parse_options(argc, argv);
        listen_fd = listen_on(settings.port);
    } catch (const std::exception& error) {
        (void)std::fprintf(stderr, "velkin_link: %s\n%s", error.what(), usage);
        return 2;
    }

    // Signals are taken by this thread alone, with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    (void)::signal(SIGPIPE, SIG_IGN);

    (void)std::printf("%d\n", settings.port);
    (void)std::fflush(stdout);
    write_stats();
    std::thread(accept_loop, listen_fd).detach();

    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            continue;
        if (received == SIGUSR2) {
            counters.connections = 0;
            counters.requests = 0;
            counters.bytes_to_client = 0;
        }
        write_stats();
        if (received == SIGTERM || received == SIGINT)
            std::_Exit(0);  // connection threads are detached: nothing to wind down
    }
}
