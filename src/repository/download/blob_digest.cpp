#include "repository/download/blob_digest.h"

#include "files/file_descriptor.h"

#include <xxhash.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

void xxh3_digest::state_deleter::operator()(XXH3_state_s* state) const
{
    (void)XXH3_freeState(state);
}

xxh3_digest::xxh3_digest() : m_state(XXH3_createState())
{
    if (!m_state)
        throw std::bad_alloc();
    if (XXH3_128bits_reset(m_state.get()) != XXH_OK)
        throw std::runtime_error("Unable to start an XXH3 digest");
}

xxh3_digest::~xxh3_digest() = default;

void xxh3_digest::update(const char* data, size_t size)
{
    // Fails only for a null pointer with a length, which no caller passes.
    if (size > 0 && XXH3_128bits_update(m_state.get(), data, size) != XXH_OK)
        throw std::runtime_error("Unable to update an XXH3 digest");
}

std::string xxh3_digest::hex() const
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(m_state.get()));
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof canonical.digest);
    for (unsigned char byte : canonical.digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

std::string file_xxh3_hex(const std::filesystem::path& path, const std::function<void(const char*, size_t)>& also)
{
    const file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(error));
    }
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
    xxh3_digest digest;
    std::vector<char> buffer(size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            throw std::runtime_error("Cannot read " + path.string() + ": " + std::strerror(error));
        }
        if (n == 0)
            return digest.hex();
        digest.update(buffer.data(), static_cast<size_t>(n));
        if (also)
            also(buffer.data(), static_cast<size_t>(n));
    }
}
