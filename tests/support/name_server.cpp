/*
 * Runs a small DNS server over UDP whose answers are decided by a function given to it. The
 * server's thread reads a datagram, parses the question, records the query, wakes those who wait
 * for it, and sends back whatever datagrams the behaviour returns. The behaviours are closures,
 * mostly built on dns_answer(), which writes a complete reply from the query's own bytes. The list
 * of queries is shared with the test's threads under m_mutex.
 */
#include "support/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>

namespace {

constexpr size_t header_size = 12;

uint16_t read16(const std::string& packet, size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(packet[at]) << 8) | static_cast<unsigned char>(packet[at + 1]));
}

void put16(std::string& out, unsigned value)
{
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

// The question's name and type; false for what is no query.
bool read_question(const std::string& packet, dns_query& query, size_t& end)
{
    // After the header, the shortest question is 5 bytes: the empty name's zero byte, two of type
    // and two of class.
    if (packet.size() < header_size + 5)
        return false;
    size_t at = header_size;
    while (at < packet.size() && packet[at] != 0) {
        const size_t length = static_cast<unsigned char>(packet[at]);
        // A label has at most 63 bytes; larger values include compression pointers, which are not
        // followed here. At least one byte must remain after the label, so that the loop can read
        // the next length.
        if (length > 63 || at + 1 + length >= packet.size())
            return false;
        query.name += (query.name.empty() ? "" : ".") + packet.substr(at + 1, length);
        at += 1 + length;
    }
    if (at + 5 > packet.size())
        return false;
    query.type = read16(packet, at + 1);
    end = at + 5;
    return true;
}

bool bind_udp(int fd, const std::string& address, int port, int& bound_port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        return false;
    // Port 0 lets the kernel choose, so the real port has to be read back from the socket.
    socklen_t size = sizeof where;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0)
        return false;
    bound_port = ntohs(where.sin_port);
    return true;
}

}  // namespace

std::string dns_answer(const dns_query& query, const std::vector<std::string>& addresses, int rcode, bool lame, int id)
{
    dns_query asked;
    size_t question_end = 0;
    // A packet without a readable question gives an empty string instead of a reply. The parse
    // goes into a separate object because query.name is already filled in.
    if (!read_question(query.packet, asked, question_end))
        return {};
    std::vector<std::string> records;
    for (const std::string& address : addresses) {
        unsigned char bytes[16];
        const bool ipv6 = query.type == 28;
        // An address of the other family does not parse here and is left out, so a name with only
        // IPv4 addresses gives an AAAA query an answer with no records.
        if (::inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes) == 1)
            records.emplace_back(reinterpret_cast<const char*>(bytes), ipv6 ? 16 : 4);
    }
    std::string out;
    put16(out, id >= 0 ? static_cast<unsigned>(id) : query.id);
    const unsigned recursion_desired = static_cast<unsigned char>(query.packet[2]) & 0x01;
    // QR, the query's RD, AA and RA as a recursive server sets them.
    put16(out, 0x8000 | (recursion_desired << 8) | (lame ? 0 : 0x0400 | 0x0080) | (static_cast<unsigned>(rcode) & 0xf));
    put16(out, 1);
    put16(out, static_cast<unsigned>(records.size()));
    put16(out, 0);
    put16(out, 0);
    out += query.packet.substr(header_size, question_end - header_size);
    for (const std::string& record : records) {
        // A compression pointer: the two top bits mark it, and the rest is the offset 12, where
        // the copied question begins.
        put16(out, 0xc000 | header_size);  // the question's name
        put16(out, query.type);
        put16(out, 1);
        // The time to live is 32 bits wide and written as two halves, 0 and 60, which makes 60
        // seconds.
        put16(out, 0);
        put16(out, 60);
        put16(out, static_cast<unsigned>(record.size()));
        out += record;
    }
    return out;
}

dns_behaviour answering(std::map<std::string, std::vector<std::string>> records)
{
    return [records](const dns_query& query) -> std::vector<std::string> {
        // A listed name is answered with rcode 0 even if none of its addresses fit the query's
        // type; only a name that is not listed gets NXDOMAIN.
        for (const auto& [name, addresses] : records)
            if (::strcasecmp(name.c_str(), query.name.c_str()) == 0)
                return {dns_answer(query, addresses)};
        return {dns_answer(query, {}, 3)};
    };
}

dns_behaviour silent()
{
    return [](const dns_query&) { return std::vector<std::string>{}; };
}

dns_behaviour failing(int rcode)
{
    return [rcode](const dns_query& query) { return std::vector<std::string>{dns_answer(query, {}, rcode)}; };
}

dns_behaviour garbage()
{
    return [](const dns_query&) { return std::vector<std::string>{std::string("\x13\x37\x00", 3)}; };
}

dns_behaviour other_id(std::map<std::string, std::vector<std::string>> records)
{
    const dns_behaviour right = answering(std::move(records));
    return [right](const dns_query& query) {
        std::vector<std::string> answers = right(query);
        // Changes the low byte of the id. XOR with a value other than zero always gives a
        // different byte: 0x1234 becomes 0x126e.
        for (std::string& answer : answers)
            answer[1] = static_cast<char>(answer[1] ^ 0x5a);
        return answers;
    };
}

name_server::name_server(dns_behaviour behaviour, bool on_port_53) : m_behaviour(std::move(behaviour))
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("cannot open a UDP socket");
    bool bound = false;
    if (on_port_53) {
        std::mt19937 random{std::random_device{}()};
        for (int tries = 0; tries < 64 && !bound; ++tries) {
            const unsigned pick = random() % 65000;
            // A pick of 1000 gives 127.53.4.2. The last part starts at 2, and an address that
            // cannot be bound just costs one of the 64 tries.
            m_address = "127.53." + std::to_string(pick / 250) + "." + std::to_string(pick % 250 + 2);
            bound = bind_udp(m_fd, m_address, 53, m_port);
        }
    } else {
        m_address = "127.0.0.1";
        bound = bind_udp(m_fd, m_address, 0, m_port);
    }
    // The destructor does not run for an object whose constructor throws, so the socket is closed
    // by hand. The thread is started only after this, once address and port are final.
    if (!bound) {
        ::close(m_fd);
        throw std::runtime_error("cannot bind a name server's port");
    }
    m_thread = std::thread([this] { serve(); });
}

name_server::~name_server()
{
    // serve() looks at the flag at least every 20 ms while it waits. The join comes before the
    // close so that the thread never uses a closed descriptor.
    m_stopping = true;
    m_thread.join();
    ::close(m_fd);
}

std::vector<dns_query> name_server::queries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queries;
}

// Returns false when the time runs out first. Only datagrams with a readable question count, and
// the total runs from the server's start, not from this call.
bool name_server::wait_for_queries(size_t count, double timeout_seconds) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                              [&] { return m_queries.size() >= count; });
}

void name_server::serve()
{
    char buffer[4096];
    while (!m_stopping) {
        pollfd fd = {m_fd, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n <= 0)
            continue;
        dns_query query;
        query.packet.assign(buffer, static_cast<size_t>(n));
        size_t end = 0;
        if (!read_question(query.packet, query, end))
            continue;
        query.id = read16(query.packet, 0);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The query is recorded before its answer goes out, so a client that has received a
            // reply finds its query in queries(). The behaviour runs after the lock is released.
            m_queries.push_back(query);
        }
        m_arrived.notify_all();
        for (const std::string& answer : m_behaviour(query))
            (void)::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
}
