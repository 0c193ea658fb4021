#pragma once

// The digest that tells a blob again: XXH3-128 over its bytes in order,
// written as 32 lowercase hex digits, high half first (as `xxhsum -H2`
// writes it). Fast enough to come for free beside the MD5 the service
// stores, and computed also where the service stores none.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct XXH3_state_s;

class xxh3_digest {
public:
    xxh3_digest();
    ~xxh3_digest();
    xxh3_digest(const xxh3_digest&) = delete;
    xxh3_digest& operator=(const xxh3_digest&) = delete;

    void update(const char* data, size_t size);
    // The digest of everything fed so far; feeding may go on.
    std::string hex() const;

private:
    struct state_deleter {
        void operator()(XXH3_state_s* state) const;
    };
    std::unique_ptr<XXH3_state_s, state_deleter> m_state;
};

// The digest of what the open file `fd` holds from its offset to its end;
// `also`, when given, is fed the same bytes on the way. `stop` is asked
// before every MiB read; once it says true the reading ends with
// "Interrupted". Throws std::runtime_error "Cannot read <name>: <reason>".
std::string descriptor_xxh3_hex(int fd, const std::string& name,
                                const std::function<void(const char* data, size_t size)>& also = {},
                                const std::function<bool()>& stop = {});
// The same for the file at `path`, read once from start to end; throws
// "Cannot open <path>: <reason>" when it cannot be opened.
std::string file_xxh3_hex(const std::filesystem::path& path,
                          const std::function<void(const char* data, size_t size)>& also = {},
                          const std::function<bool()>& stop = {});
