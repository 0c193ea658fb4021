#pragma once

#include "support/process.h"
#include "support/scoped.h"

#include <memory>
#include <string>
#include <vector>

struct seeded_blob {
    std::string name;
    std::string file;  // upload this file's content, or else `text`
    std::string text;
};

struct seed_request {
    std::string account;
    std::vector<seeded_blob> blobs;  // uploaded in order
    int spacing_ms = 0;              // pause between them, for distinct Last-Modified times
    std::string generate_prefix;     // plus this many one-byte blobs named prefix + number
    int generate_count = 0;
};

// A local blob service (Azurite) on a free loopback port, with its data in
// a temporary folder, killed when the object goes (its data is scratch).
// Over https its certificate is for localhost, blob.test and 127.0.0.1.
class azurite_instance {
public:
    explicit azurite_instance(bool https = false);
    ~azurite_instance();
    azurite_instance(const azurite_instance&) = delete;
    azurite_instance& operator=(const azurite_instance&) = delete;

    // The plain-http instance shared by a test program, started on first use.
    static azurite_instance& shared();

    // An account name no earlier caller got: each holds its own
    // "licensed-no-encrypt" container.
    std::string fresh_account();
    std::string endpoint(const std::string& account) const;
    // Creates the package container, uploads the blobs; returns a SAS token
    // (read + list) for the container, without a leading "?".
    std::string seed(const seed_request& request);
    // The CA that signed the https server's certificate.
    std::string ca_file() const { return (m_dir.path() / "ca.crt").string(); }
    void kill_now();
    int port() const { return m_port; }

private:
    scoped_temp_dir m_dir;
    bool m_https;
    int m_port = 0;
    int m_next_account = 0;
    std::unique_ptr<background_process> m_process;
};

// The paths of the project's own pieces that tests run.
std::string velkin_binary();
std::string source_dir();
// The statically linked program that VELKIN_STATIC_PROGRAM names (the
// package check sets it); empty when none is.
std::string velkin_static_binary();
