// Arbitrary bytes as a package archive, extracted into a fresh folder. Aborts
// when anything lands outside that folder, or when a reported file does not
// hold what the archive's central directory promises.
#include "unpack/product.h"

#include <minizip/unzip.h>
#include <zlib.h>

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
};

// The file a name lands in: "f" and "./f" are the same file, and output
// files are appended to, so such names share one promise.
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
        if (!out.emplace(landing(name), promise_t{info.crc, info.uncompressed_size}).second)
            repeated.insert(landing(name));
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

    if (succeeded) {
        std::set<std::string> repeated;
        const auto promised = promises(archive, repeated);
        const std::string prefix = dest.string() + "/";
        for (const auto& file : written) {
            const std::string path = file.string();
            if (path.compare(0, prefix.size(), prefix) != 0)
                fail("listed a file outside the destination", path);
            const std::string name = path.substr(prefix.size());
            auto promise = promised.find(landing(name));
            if (promise == promised.end() || repeated.count(landing(name)))
                continue;  // appended twice, or a name minizip reads differently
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
