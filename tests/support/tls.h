#pragma once

#include "support/process.h"
#include "support/scoped.h"

#include <filesystem>
#include <memory>
#include <string>

// A throwaway CA and a server certificate it signed for localhost, blob.test
// and 127.0.0.1, valid two days: `dir`/ca.crt, server.crt and server.key, made
// by the scripts' own make_test_ca. Throws std::runtime_error when it fails.
void make_test_ca(const std::filesystem::path& dir);

// A TLS server on a loopback port that hands each connection's plain bytes
// on to 127.0.0.1:upstream_port and back (azurite/tls_front.js): an https
// face for a plain server of the tests, with the certificate in `certs` (as
// make_test_ca left it). Stopped by its process id when it goes.
class tls_front {
public:
    tls_front(const std::filesystem::path& certs, int upstream_port);
    int port() const { return m_port; }

private:
    scoped_temp_dir m_dir;
    int m_port = 0;
    std::unique_ptr<background_process> m_process;
};
