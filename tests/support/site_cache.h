#pragma once

#include "support/process.h"
#include "support/scoped.h"

#include <filesystem>
#include <memory>
#include <string>

// velkin's site cache (site-cache/) for one test: its site file filled in by
// the scripts' own site_cache_config, checked with `nginx -t`, and run by
// Debian's nginx (a master of its own, its prefix, cache and logs in dir())
// on a loopback port over https with the certificate in `certs` (as
// make_test_ca left it), in front of an https origin at 127.0.0.1 and
// `origin_port`, whose certificate is checked for "localhost" against the
// same CA. `slice` replaces the site file's 16 MiB. The master is stopped by
// its process id when the object goes. Throws std::runtime_error, with
// nginx's words, when the configuration does not pass or nginx does not start.
class site_cache_instance {
public:
    site_cache_instance(const std::filesystem::path& certs, int origin_port, const std::string& slice);

    // The blob endpoint of `account` through the cache (path style).
    std::string endpoint(const std::string& account) const;
    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    scoped_temp_dir m_dir;
    int m_port = 0;
    std::unique_ptr<background_process> m_process;
};
