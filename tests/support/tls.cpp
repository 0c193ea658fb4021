#include "support/tls.h"

#include "support/azurite.h"

#include <stdexcept>

void make_test_ca(const std::filesystem::path& dir)
{
    const process_result made = run_process(
        {"bash", "-c", "source \"$1/scripts/lib/setup.sh\" && make_test_ca \"$2\"", "make_test_ca", source_dir(),
         dir.string()});
    if (made.status != 0)
        throw std::runtime_error("making test certificates failed: " + made.err);
}

tls_front::tls_front(const std::filesystem::path& certs, int upstream_port)
{
    for (int tries = 0; tries < 3 && !m_process; ++tries) {
        m_port = free_loopback_port();
        m_process = std::make_unique<background_process>(
            std::vector<std::string>{"node", source_dir() + "/azurite/tls_front.js", (certs / "server.key").string(),
                                     (certs / "server.crt").string(), std::to_string(upstream_port),
                                     std::to_string(m_port)},
            std::map<std::string, std::string>{}, (m_dir.path() / "front.log").string());
        if (!wait_for_port(m_port, 30))
            m_process.reset();
    }
    if (!m_process)
        throw std::runtime_error("the TLS front did not start; see " + (m_dir.path() / "front.log").string());
}
