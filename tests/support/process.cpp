/*
 * Starts other programs for tests, either to completion with their output collected, or in the
 * background until they are stopped. Both ways go through fork_child(), which returns once the
 * child has left the forked copy, and both give the child its own process group so that a signal
 * reaches its descendants there too. Exit statuses follow the shell's convention.
 * start_listening() builds on the background form: it picks a port, starts a server on it and
 * waits until that very process is listening.
 */
#include "support/process.h"

#include "support/scoped.h"
#include "support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Needs at least the program's name in argv. The pointers refer to the caller's strings, which
// must live until the exec. If that fails the child leaves with 127 through _exit, which skips the
// exit handlers and stdio buffers copied from the parent.
[[noreturn]] void exec_child(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Forks a child that runs `in_child` (which ends in exec_child) and returns
// once the child has reached its program. Under the arm64 emulator a fork in
// a test program with threads now and then leaves the child hung on the
// emulator's own locks before it runs a line of ours: one that has not
// reached exec within a minute, however busy the machine, is killed and
// forked again.
pid_t fork_child(const std::function<void()>& in_child)
{
    for (int tries = 1;; ++tries) {
        int reached[2];  // closed by the exec: end of file says the child got there
        if (::pipe2(reached, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(reached[0]);
            ::close(reached[1]);
            throw std::runtime_error("fork failed");
        }
        if (pid == 0) {
            ::close(reached[0]);
            in_child();
            ::_exit(127);
        }
        ::close(reached[1]);
        // Nothing is ever written to the pipe: poll reports the hang-up when the child's end
        // closes. That happens on exec but also when the child exits early with 126 or 127, so a
        // returned pid does not prove that the program started.
        pollfd wait{reached[0], POLLIN, 0};
        int ready;
        while ((ready = ::poll(&wait, 1, 60 * 1000)) < 0 && errno == EINTR) {
        }
        ::close(reached[0]);
        if (ready > 0)
            return pid;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (tries == 3)
            throw std::runtime_error("a forked child hung before it ran its program, three times");
    }
}

// The TCP sockets that listen on `port`, as a process's descriptors link
// to them ("socket:[INODE]").
std::set<std::string> sockets_listening_on(int port)
{
    std::set<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // A local address looks like "0100007F:1F90", with the port in hexadecimal (8080
            // here). State 0A is LISTEN, and the inode is the tenth field.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                sockets.insert("socket:[" + inode + "]");
        }
    }
    return sockets;
}

bool holds_any(int pid, const std::set<std::string>& sockets)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code unreadable;
        // A descriptor may be closed between listing and reading it, so one unreadable link is
        // skipped. If the directory itself cannot be opened, the answer is false.
        const fs::path target = fs::read_symlink(it->path(), unreadable);
        if (!unreadable && sockets.count(target.string()) != 0)
            return true;
    }
    return false;
}

int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A process killed by SIGKILL (9) gives 137, as in a shell.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

process_result run_process(const std::vector<std::string>& argv, const process_options& options)
{
    scoped_temp_dir io;
    const auto in_path = io.path() / "in", out_path = io.path() / "out", err_path = io.path() / "err";
    // The child's streams are files, so it cannot block on a full pipe while the parent only polls
    // for its end. All three must exist beforehand, because the child opens them without O_CREAT.
    write_file(in_path, options.input);
    write_file(out_path, "");
    write_file(err_path, "");
    int terminal = -1;  // the pseudo-terminal's master side
    std::string terminal_path;
    if (options.stderr_on_terminal) {
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminal_path = ::ptsname(terminal);
        ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    }

    const pid_t pid = fork_child([&] {
        ::setpgid(0, 0);
        const int in = ::open(in_path.c_str(), O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY);
        const int err = ::open(terminal_path.empty() ? err_path.c_str() : terminal_path.c_str(), O_WRONLY | O_NOCTTY);
        // 126 tells a failed setup apart from the 127 of a failed exec.
        if (in < 0 || out < 0 || err < 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // An entry without a value removes the variable from the child's environment instead of
        // setting it empty.
        for (const auto& [name, value] : options.env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        exec_child(argv);
    });

    process_result result;
    std::string from_terminal;
    // Takes whatever the terminal holds and returns at once, since the master side does not block.
    // It is called during the run because a full terminal buffer would stall the child, and once
    // more after the end for the last output. Without a terminal it does nothing.
    const auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while (terminal >= 0 && (n = ::read(terminal, buffer, sizeof buffer)) > 0)
            from_terminal.append(buffer, static_cast<size_t>(n));
    };
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration<double>(options.timeout_seconds);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // The negative pid signals the whole group, so helpers the program started in it die as
        // well. The following wait reaps the child and fills in the status, normally 137 here.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        // Called about every 5 ms on this thread; the time it takes counts towards the timeout and
        // delays noticing the end.
        if (options.while_running)
            options.while_running(pid);
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drain();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.status = decode_status(status);
    result.out = read_file(out_path);
    result.err = terminal >= 0 ? from_terminal : read_file(err_path);
    if (terminal >= 0)
        ::close(terminal);
    return result;
}

background_process::background_process(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::string>& env, const std::string& log_path)
{
    // The child leads its own group so that stop() can signal all of it. The parent-death signal
    // is tied to the thread that forked, so this object should be created on a thread that lives
    // as long as the process is needed.
    m_pid = fork_child([&] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a crashed test program
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0)
            ::_exit(126);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        exec_child(argv);
    });
    ::setpgid(m_pid, m_pid);
}

background_process::~background_process()
{
    stop();
}

void background_process::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    // Allows about three seconds (300 times 10 ms) for an orderly end after SIGTERM, then turns to
    // SIGKILL.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
}

void background_process::kill_now()
{
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // Clearing the pid makes later calls do nothing; once reaped, the number may belong to another
    // process.
    m_pid = -1;
}

// Not a mere query: if the process has ended, this reaps it and clears the pid, so a later stop()
// sends no signal.
bool background_process::ended()
{
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
        m_pid = -1;
    return m_pid <= 0;
}

// Binds port 0 to learn a free number and releases it at once. Another program can take it before
// the caller does, which is why start_listening() makes several tries.
int free_loopback_port()
{
    int port = 0;
    ::close(listen_loopback(port));
    return port;
}

listening_server start_listening(const std::function<std::unique_ptr<background_process>(int port)>& start,
                                 const std::string& what, const std::string& log)
{
    for (int tries = 0; tries < 3; ++tries) {
        listening_server server;
        server.port = free_loopback_port();
        server.process = start(server.port);
        // Only a hang ends this wait: a loaded machine may take long to start it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!server.process->ended()) {
            const int probe = connect_loopback(server.port);
            if (probe >= 0) {
                ::close(probe);
                // A successful connection only shows that someone listens on the port. The
                // listening socket must also be among the descriptors of the started process
                // itself; one held only by a child of it does not count.
                if (holds_any(server.process->pid(), sockets_listening_on(server.port)))
                    return server;
            }
            // The exception destroys server, and with it the process is stopped.
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(what + " did not listen on its port within five minutes; see " + log);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // It ended: most likely another program took the port first.
    }
    throw std::runtime_error(what + " did not start; see " + log);
}
