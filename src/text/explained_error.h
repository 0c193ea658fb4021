#pragma once

#include <stdexcept>
#include <string>
#include <utility>

// A failure that knows why it happened: its message is the one-line text
// the user reads after "Fail to download product: ", and why() the line that
// follows it (empty when there is nothing to add). Thrown where the cause is
// seen, so that the line speaks of this failure and of no other.
class explained_error : public std::runtime_error {
public:
    explained_error(const std::string& message, std::string why)
        : std::runtime_error(message), m_why(std::move(why))
    {
    }
    const std::string& why() const { return m_why; }

private:
    std::string m_why;
};
