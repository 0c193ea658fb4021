/*
 * Gets test certificates from a shell function, and runs a node program as a TLS front with them.
 * start_listening() may call the lambda more than once, each time with another port. m_process is
 * the last member, so the front is stopped before m_dir removes its log.
 */
#include "support/tls.h"

#include "support/azurite.h"

#include <stdexcept>

void make_test_ca(const std::filesystem::path& dir)
{
    // The word after the script is bash's $0, so source_dir() is $1 and dir is $2.
    const process_result made = run_process(
        {"bash", "-c", "source \"$1/scripts/lib/setup.sh\" && make_test_ca \"$2\"", "make_test_ca", source_dir(),
         dir.string()});
    if (made.status != 0)
        throw std::runtime_error("making test certificates failed: " + made.err);
}

tls_front::tls_front(const std::filesystem::path& certs, int upstream_port)
{
    const std::string log = (m_dir.path() / "front.log").string();
    listening_server server = start_listening(
        [&](int port) {
            return std::make_unique<background_process>(
                std::vector<std::string>{"node", source_dir() + "/azurite/tls_front.js", (certs / "server.key").string(),
                                         (certs / "server.crt").string(), std::to_string(upstream_port),
                                         std::to_string(port)},
                std::map<std::string, std::string>{}, log);
        },
        "the TLS front", log);
    m_port = server.port;
    m_process = std::move(server.process);
}
