#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct process_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    bool timed_out = false;
    // From the program's start (a fork that hung before it and was made
    // again not counted) to its end.
    double seconds = 0;
};

struct process_options {
    std::string input;                                            // standard input; closed after it
    std::map<std::string, std::optional<std::string>> env;        // set, or unset with nullopt
    double timeout_seconds = 60;
    // Called every few milliseconds while the program runs, with its process
    // id: to send it a signal at the right moment, say.
    std::function<void(int pid)> while_running;
    // Standard error on a pseudo-terminal, as a person at a terminal has it;
    // what arrives there is captured all the same.
    bool stderr_on_terminal = false;
};

// Runs a program to its end (killed after the timeout) and captures its
// standard output and standard error separately.
process_result run_process(const std::vector<std::string>& argv, const process_options& options = {});

// A background program in its own process group, ended with SIGTERM (then
// SIGKILL) when the object goes.
class background_process {
public:
    background_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& log_path);
    ~background_process();
    background_process(const background_process&) = delete;
    background_process& operator=(const background_process&) = delete;
    void stop();
    void kill_now();
    // Whether it has ended (and is reaped: stop() then has nothing to do).
    bool ended();
    int pid() const { return m_pid; }

private:
    int m_pid = -1;
};

// A loopback port that nothing listens on right now.
int free_loopback_port();

// A server program on a loopback port of its own.
struct listening_server {
    std::unique_ptr<background_process> process;
    int port = 0;
};

// Starts a server with `start(port)` on a free loopback port, and waits
// until it listens there itself: another program may take the port between
// the look and the server's bind, and a connection alone would not tell
// them apart. A server that ends first is started again on another port
// (three tries); one that neither listens nor ends within five minutes is
// hung. Throws std::runtime_error naming `what` and `log` when it fails.
listening_server start_listening(const std::function<std::unique_ptr<background_process>(int port)>& start,
                                 const std::string& what, const std::string& log);
