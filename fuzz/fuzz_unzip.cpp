// Arbitrary bytes as a package archive, extracted into a fresh folder as a
// tree (product_unzip) and flat (unpack_flat, as the installation does).
// Aborts when anything lands outside those folders, when any file there
// grows past the size the archive's central directory declares for it (also
// when extraction fails), when a reported file does not hold what that
// directory promises, or when a symbolic link is made anywhere but flat, or
// leads anywhere but to a sibling. The same bytes are also decoded as a raw
// Deflate64 stream, whole and in small pieces: how the input is cut must
// change neither the bytes it gives nor whether it is whole.
#include "unpack/deflate64.h"
#include "unpack/entry_names.h"
#include "unpack/product.h"
#include "unpack/zip_reader.h"

#include <isa-l/crc.h>

#include <sys/stat.h>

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
#include <string_view>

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

// The first entry landing in a file makes it; the others are only checked.
struct promise_t {
    uint32_t crc;
    uint64_t size;
    uint64_t total;  // of every entry landing in the same file
};

// What the central directory promises for each place an entry lands: in
// the tree ("f" and "./f" are one file) and flat (the last component).
struct promises_t {
    std::map<std::string, promise_t> tree, flat;
};

void promise(std::map<std::string, promise_t>& promises, const std::string& where, const archive_entry& entry)
{
    const auto at = promises.emplace(where, promise_t{entry.crc, entry.uncompressed_size, 0}).first;
    // Saturates: declared sizes are the archive's word, up to 2^64 - 1 each.
    at->second.total += std::min<uint64_t>(entry.uncompressed_size, UINT64_MAX - at->second.total);
}

promises_t promises_of(const fs::path& archive)
{
    promises_t promises;
    try {
        zip_reader reader(archive_source{archive});
        for (uint64_t i = 0; i < reader.entry_count(); ++i) {
            const archive_entry entry = reader.next_entry();
            const std::string name = read_entry_name(entry);
            promise(promises.tree, (fs::path("dest") / name).lexically_normal().string(), entry);
            promise(promises.flat, flattened_name(name), entry);
        }
    } catch (const std::runtime_error&) {
    }
    return promises;
}

void check_file(const fs::path& file, const promise_t& promise, bool reported)
{
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    if (content.size() > promise.total)
        fail("wrote past the declared size", file.string());
    if (reported &&
        (crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(content.data()), content.size()) != promise.crc ||
         content.size() != promise.size))
        fail("reported a file that does not match its checksum", file.string());
}

// What a Deflate64 stream gives, handed to the decoder in pieces of
// `piece` bytes; its output cut off past 1 MiB.
struct inflated {
    bool whole = false;
    bool cut_off = false;
    std::string bytes;
    bool operator==(const inflated& other) const
    {
        return whole == other.whole && cut_off == other.cut_off && bytes == other.bytes;
    }
};

inflated inflate64(deflate64_decoder& decoder, std::string_view stream, size_t piece)
{
    constexpr size_t most = size_t{1} << 20;
    inflated result;
    size_t at = 0;
    try {
        result.whole = decoder.decode(
            [&] {
                const std::string_view next = stream.substr(at, piece);
                at += next.size();
                return next;
            },
            [&](const char* data, size_t length) {
                if (result.bytes.size() + length > most)
                    throw std::length_error("past 1 MiB");
                result.bytes.append(data, length);
            });
    } catch (const std::length_error&) {
        result.cut_off = true;
    }
    return result;
}

void check_deflate64(const uint8_t* data, size_t size)
{
    static deflate64_decoder decoder;
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    const inflated whole = inflate64(decoder, stream, SIZE_MAX);
    const inflated pieces = inflate64(decoder, stream, size == 0 ? 1 : 1 + data[0] % 16);
    if (!(whole == pieces))
        fail("a Deflate64 stream decoded otherwise in pieces", std::to_string(whole.bytes.size()) + " bytes whole, " +
                                                                   std::to_string(pieces.bytes.size()) + " in pieces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path root = make_root();
    const fs::path archive = root / "archive.zip";
    const fs::path box = root / "box";
    const fs::path dest = box / "dest";
    const fs::path flat = box / "flat";
    check_deflate64(data, size);
    fs::remove_all(box);
    fs::create_directories(flat);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::vector<fs::path> written;
    bool tree_succeeded = false, flat_succeeded = false;
    try {
        written = product_unzip(archive, dest);
        tree_succeeded = true;
    } catch (const std::runtime_error&) {
    }
    flat_unpacked unpacked;
    try {
        unpacked = unpack_flat(archive_source{archive}, flat, box / "landing", {}, {});
        flat_succeeded = true;
    } catch (const std::runtime_error&) {
    }

    // Nothing beside the two folders, nothing beside the archive.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != archive && entry.path() != box)
            fail("wrote outside the box", entry.path().string());
    for (const auto& entry : fs::directory_iterator(box))
        if (entry.path() != dest && entry.path() != flat)
            fail("wrote beside the destination", entry.path().string());

    const promises_t promised = promises_of(archive);
    if (fs::exists(dest)) {
        const std::string prefix = dest.string() + "/";
        std::set<std::string> reported;
        for (const auto& file : written) {
            if (file.string().compare(0, prefix.size(), prefix) != 0)
                fail("listed a file outside the destination", file.string());
            reported.insert(file.lexically_normal().string());
        }
        for (const auto& entry : fs::recursive_directory_iterator(dest)) {
            if (entry.is_symlink())
                fail("made a link in the tree", entry.path().string());
            if (!entry.is_regular_file())
                continue;
            const auto promise = promised.tree.find(("dest" / entry.path().lexically_relative(dest)).string());
            if (promise != promised.tree.end())
                check_file(entry.path(), promise->second,
                           tree_succeeded && reported.count(entry.path().lexically_normal().string()) != 0);
        }
    }
    const std::set<std::string> made(unpacked.names.begin(), unpacked.names.end());
    for (const auto& entry : fs::directory_iterator(flat)) {
        const std::string name = entry.path().filename().string();
        if (fs::is_directory(fs::symlink_status(entry.path())))
            fail("made a folder in the flat unpacking", name);
        if (fs::is_symlink(fs::symlink_status(entry.path()))) {
            if (!is_sibling_link_target(fs::read_symlink(entry.path()).string()))
                fail("made a link that leads away", name);
            continue;
        }
        const auto promise = promised.flat.find(name);
        if (promise == promised.flat.end())
            fail("made a file no entry names", name);
        check_file(entry.path(), promise->second, flat_succeeded && made.count(name) != 0);
    }
    return 0;
}
