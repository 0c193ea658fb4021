#pragma once

// SIGINT, SIGTERM and SIGHUP while a command runs: the handler only notes the
// signal, transfers notice it within a fraction of a second and unwind, and
// the command reports "Interrupted" and ends with 128 + the signal number. A
// second signal while that cleanup runs ends the process at once.

// Installs the handlers for one scope and restores the earlier ones after.
class interruption_scope {
public:
    interruption_scope();
    ~interruption_scope();
    interruption_scope(const interruption_scope&) = delete;
    interruption_scope& operator=(const interruption_scope&) = delete;
};

// The signal that interrupted the command, or 0.
int interrupting_signal();
