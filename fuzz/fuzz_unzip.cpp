// Arbitrary bytes as a package archive, extracted into a fresh folder. Aborts
// when anything lands outside that folder, when any file there grows past the
// size the archive's central directory declares for it (also when extraction
// fails), or when a reported file does not hold what that directory promises.
#include "unpack/product.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path make_root()
{
    std::string pattern = (fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/velkin-fuzz-XXXXXX");
    if (!::mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

void fail(const char* why, const std::string& detail)
{
    std::fprintf(stderr, "%s: %s\n", why, detail.c_str());
    std::abort();
}

struct promise_t {
    unsigned long crc;
    uint64_t size;
    uint64_t total;  // of every entry landing in the same file
};

// The file a name lands in: "f" and "./f" are the same file (the first
// entry keeps it), so such names share one promise.
std::string landing(const std::string& name)
{
    return (fs::path("dest") / name).lexically_normal().string();
}

// What the central directory promises for each landing place, read independently.
std::map<std::string, promise_t> promises(const fs::path& archive, std::set<std::string>& repeated)
{
    std::map<std::string, promise_t> out;
    unzFile zip = unzOpen64(archive.c_str());
    if (!zip)
        return out;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info64 info{};
        char name[65536];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        auto [at, fresh] = out.emplace(landing(name), promise_t{info.crc, info.uncompressed_size, 0});
        if (!fresh)
            repeated.insert(landing(name));
        // Saturates: declared sizes are the archive's word, up to 2^64 - 1 each.
        const uint64_t room = UINT64_MAX - at->second.total;
        at->second.total += std::min<uint64_t>(info.uncompressed_size, room);
    }
    unzClose(zip);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path root = make_root();
    const fs::path archive = root / "archive.zip";
    const fs::path box = root / "box";
    const fs::path dest = box / "dest";
    fs::remove_all(box);
    fs::create_directory(box);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::vector<fs::path> written;
    bool succeeded = false;
    try {
        written = product_unzip(archive, dest);
        succeeded = true;
    } catch (const std::runtime_error&) {
    }

    // Nothing beside the destination, nothing beside the archive.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != archive && entry.path() != box)
            fail("wrote outside the box", entry.path().string());
    for (const auto& entry : fs::directory_iterator(box))
        if (entry.path() != dest)
            fail("wrote beside the destination", entry.path().string());

    std::set<std::string> repeated;
    const auto promised = promises(archive, repeated);

    // No file grows past its declared size, whether or not extraction went through.
    if (fs::exists(dest))
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            if (!entry.is_regular_file())
                continue;
            auto promise = promised.find(landing(entry.path().lexically_relative(dest).string()));
            if (promise != promised.end() && entry.file_size() > promise->second.total)
                fail("wrote past the declared size", entry.path().string());
        }

    if (succeeded) {
        const std::string prefix = dest.string() + "/";
        for (const auto& file : written) {
            const std::string path = file.string();
            if (path.compare(0, prefix.size(), prefix) != 0)
                fail("listed a file outside the destination", path);
            const std::string name = path.substr(prefix.size());
            auto promise = promised.find(landing(name));
            if (promise == promised.end() || repeated.count(landing(name)))
                continue;  // a repeated path, or a name minizip reads differently
            std::ifstream in(file, std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            const unsigned long crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()),
                                            static_cast<uInt>(content.size()));
            if (crc != promise->second.crc || content.size() != promise->second.size)
                fail("reported a file that does not match its checksum", name);
        }
    }
    return 0;
}
