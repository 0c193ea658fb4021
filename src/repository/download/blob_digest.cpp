#include "repository/download/blob_digest.h"

#include "files/file_descriptor.h"

#include <xxhash.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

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

std::string descriptor_xxh3_hex(int fd, const std::string& name, const std::function<void(const char*, size_t)>& also,
                                const std::function<bool()>& stop)
{
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint only
    xxh3_digest digest;
    const int error = read_to_end(
        fd,
        [&](const char* data, size_t size) {
            digest.update(data, size);
            if (also)
                also(data, size);
        },
        stop);
    if (error == EINTR)
        throw std::runtime_error("Interrupted");
    if (error != 0)
        throw std::runtime_error("Cannot read " + name + ": " + std::strerror(error));
    return digest.hex();
}

std::string file_xxh3_hex(const std::filesystem::path& path, const std::function<void(const char*, size_t)>& also,
                          const std::function<bool()>& stop)
{
    const file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(error));
    }
    return descriptor_xxh3_hex(fd.get(), path.string(), also, stop);
}
