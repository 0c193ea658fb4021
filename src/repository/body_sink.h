#pragma once

#include "repository/headers.h"

#include <cstddef>
#include <string>

// Where an answer goes.
class body_sink {
public:
    virtual ~body_sink() = default;
    // Before every attempt.
    virtual void restart() {}
    enum class verdict_t { take_body, drop_body, stop };
    // The final answer's status and headers are in and its body follows. An
    // error answer's body is not the blob (drop_body); stop ends the
    // transfer at once.
    virtual verdict_t accept(long status, const header_map& headers);
    // Returning false ends the transfer at once (a failed write, an answer
    // that is not what was asked for).
    virtual bool write(const char* data, size_t size) = 0;
    // Asked before each write: true keeps the bytes back and pauses the
    // transfer, until whoever drives it resumes it (a rate cap).
    virtual bool hold(size_t size)
    {
        (void)size;
        return false;
    }
};

// A sink that keeps the body in memory (listing pages), up to a limit far
// above what any answer of the service holds: an answer that never ends
// must not take all memory.
class string_sink : public body_sink {
public:
    static constexpr size_t limit = size_t{64} << 20;
    void restart() override { body.clear(); }
    bool write(const char* data, size_t size) override
    {
        if (size > limit - body.size())
            return false;
        body.append(data, size);
        return true;
    }
    std::string body;
};
