#include "cli/interruption.h"

#include <csignal>

namespace {

volatile std::sig_atomic_t noted_signal = 0;
const int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction earlier[3];

void note_signal(int signal)
{
    if (noted_signal != 0) {
        // Impatient: the default action, now.
        (void)std::signal(signal, SIG_DFL);
        (void)std::raise(signal);
        return;
    }
    noted_signal = signal;
}

}  // namespace

interruption_scope::interruption_scope()
{
    noted_signal = 0;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read of the console returns at once
    for (size_t i = 0; i < 3; ++i)
        sigaction(handled_signals[i], &action, &earlier[i]);
}

interruption_scope::~interruption_scope()
{
    for (size_t i = 0; i < 3; ++i)
        sigaction(handled_signals[i], &earlier[i], nullptr);
}

int interrupting_signal()
{
    return noted_signal;
}
