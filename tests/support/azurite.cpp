#include "support/azurite.h"

#include "support/tls.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Azurite's published development key; it opens nothing but local test data.
const char* const account_key =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr int account_count = 60;

std::string account_name(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, "velkintest%02d", n);
    return name;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string velkin_binary()
{
    return VELKIN_BINARY;
}

std::string source_dir()
{
    return VELKIN_SOURCE_DIR;
}

std::string velkin_static_binary()
{
    const char* program = std::getenv("VELKIN_STATIC_PROGRAM");
    return program ? program : "";
}

azurite_instance::azurite_instance(bool https) : m_https(https)
{
    const std::string dir = m_dir.path().string();
    std::vector<std::string> argv = {source_dir() + "/azurite/node_modules/.bin/azurite-blob",
                                     "--blobHost", "127.0.0.1", "--location", dir + "/data", "--silent",
                                     "--skipApiVersionCheck", "--loose",
                                     // The account from the path whatever the host's name (blob.test, say).
                                     "--disableProductStyleUrl", "--blobPort"};
    if (https)
        make_test_ca(m_dir.path());
    std::string accounts;
    for (int i = 0; i < account_count; ++i)
        accounts += account_name(i) + ":" + account_key + ";";

    listening_server server = start_listening(
        [&](int port) {
            std::vector<std::string> args = argv;
            args.push_back(std::to_string(port));
            if (https) {
                args.insert(args.end(), {"--cert", dir + "/server.crt", "--key", dir + "/server.key"});
            }
            return std::make_unique<background_process>(
                args, std::map<std::string, std::string>{{"AZURITE_ACCOUNTS", accounts}}, dir + "/azurite.log");
        },
        "Azurite", dir + "/azurite.log");
    m_port = server.port;
    m_process = std::move(server.process);
}

// Killed outright: after serving a request Azurite takes about 100 s to
// exit on SIGTERM, and its data here is scratch.
azurite_instance::~azurite_instance()
{
    kill_now();
}

azurite_instance& azurite_instance::shared()
{
    static azurite_instance instance;
    return instance;
}

std::string azurite_instance::fresh_account()
{
    if (m_next_account >= account_count)
        throw std::runtime_error("out of Azurite test accounts");
    return account_name(m_next_account++);
}

std::string azurite_instance::endpoint(const std::string& account) const
{
    return std::string(m_https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/" + account;
}

std::string azurite_instance::seed(const seed_request& request)
{
    std::string json = "{\"endpoint\":" + json_string(endpoint(request.account)) +
                       ",\"account\":" + json_string(request.account) + ",\"key\":" + json_string(account_key) +
                       ",\"container\":\"licensed-no-encrypt\",\"spacing_ms\":" + std::to_string(request.spacing_ms) +
                       ",\"generate\":{\"prefix\":" + json_string(request.generate_prefix) +
                       ",\"count\":" + std::to_string(request.generate_count) + "},\"blobs\":[";
    for (size_t i = 0; i < request.blobs.size(); ++i) {
        const auto& blob = request.blobs[i];
        json += (i ? "," : "") + std::string("{\"name\":") + json_string(blob.name);
        json += blob.file.empty() ? ",\"text\":" + json_string(blob.text) : ",\"file\":" + json_string(blob.file);
        json += "}";
    }
    json += "]}";
    scoped_temp_dir work;
    write_file(work.path() / "manifest.json", json);

    process_options options;
    options.timeout_seconds = 300;
    if (m_https)
        options.env["NODE_EXTRA_CA_CERTS"] = ca_file();
    process_result result =
        run_process({"node", source_dir() + "/azurite/seed.js", (work.path() / "manifest.json").string()}, options);
    if (result.status != 0)
        throw std::runtime_error("seeding Azurite failed: " + result.err);
    return result.out;
}

void azurite_instance::kill_now()
{
    if (m_process)
        m_process->kill_now();
}
