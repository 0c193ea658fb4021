#pragma once

#include <cstddef>

// Loopback sockets for the tests' own servers.

// A listening TCP socket on 127.0.0.1 at a free port (written to `port`).
// Throws std::runtime_error when none can be had.
int listen_loopback(int& port);

// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Sends all bytes; false when the peer went away.
bool send_all(int fd, const char* data, size_t size);
