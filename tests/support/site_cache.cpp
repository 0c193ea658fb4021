/*
 * Fills in, checks and runs an nginx configuration in a temporary directory. start_listening() may
 * call the lambda again with another port, so each call writes the configuration anew for its
 * port, has nginx test it, and only then starts the process. m_process is the last member, so
 * nginx is stopped before m_dir removes its prefix, cache and logs.
 */
#include "support/site_cache.h"

#include "support/azurite.h"

#include <stdexcept>

namespace {

const char* const nginx = "/usr/sbin/nginx";

}  // namespace

site_cache_instance::site_cache_instance(const std::filesystem::path& certs, int origin_port,
                                         const std::string& slice)
{
    const std::string dir = m_dir.path().string();
    listening_server server = start_listening(
        [&](int port) {
            // bash takes the word after the script as $0, so source_dir() is $1; the shift drops
            // it, and site_cache_config gets its arguments from dir on.
            const process_result config = run_process(
                {"bash", "-c", "source \"$1/scripts/lib/setup.sh\" && source \"$1/scripts/lib/site_cache.sh\" && "
                               "shift && site_cache_config \"$@\"",
                 "site_cache_config", source_dir(), dir, "127.0.0.1:" + std::to_string(origin_port), "localhost",
                 (certs / "ca.crt").string(), "127.0.0.1:" + std::to_string(port), (certs / "server.crt").string(),
                 (certs / "server.key").string(), slice});
            if (config.status != 0)
                throw std::runtime_error("site_cache_config failed: " + config.err);
            const std::vector<std::string> command = {nginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e",
                                                      dir + "/logs/error.log"};
            // The same command with -t only tests the configuration, so a mistake in it is
            // reported in nginx's own words.
            std::vector<std::string> check = command;
            check.push_back("-t");
            const process_result checked = run_process(check);
            if (checked.status != 0)
                throw std::runtime_error("nginx -t refused the site cache's configuration: " + checked.err);
            return std::make_unique<background_process>(command, std::map<std::string, std::string>{},
                                                        dir + "/logs/nginx.out");
        },
        "nginx", dir + "/logs/");
    m_port = server.port;
    m_process = std::move(server.process);
}

std::string site_cache_instance::endpoint(const std::string& account) const
{
    return "https://127.0.0.1:" + std::to_string(m_port) + "/" + account;
}
