// Extracts one archive with velkin's extractor, for timing against unzip;
// with --install, unpacks and places it flat as velkin does in ~/corvane,
// for timing against unzip -n -j. Two more modes time the ways velkin could
// decode entries, each on one thread over the same bytes:
//   --inflaters ARCHIVE   every deflated entry inflated with zlib (inflate +
//                         crc32) and with ISA-L (isal_inflate keeping the CRC)
//   --stored ARCHIVE DIR  every stored entry written to a new file in DIR by
//                         pread + write and by pread (for the CRC) + copy_file_range
#include "unpack/archive_file.h"
#include "unpack/product.h"
#include "unpack/zip_reader.h"
#include "workflow/installation.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Times ways of unpacking one archive and prints the seconds taken. The two comparisons share a
// path: entries_of picks the entries of one compression method with their data offsets, timed
// measures each contender over that same list, and check throws on a mismatch, so no times are
// printed once an entry fails. The other modes call the extractor once and leave the timing to
// whoever runs the program. Decoded output and file copies go in pieces of this size, 256 << 10 =
// 262144 bytes.
constexpr size_t piece = size_t{256} << 10;

struct located_entry {
    archive_entry entry;
    // Offset of the entry's first data byte from the start of the archive, so the data can be read
    // without the reader.
    uint64_t data_start;
};

// The reader lives only for this call, so callers open the archive again for the data. Empty
// entries are left out because they have nothing to decode or copy; no match gives an empty list.
std::vector<located_entry> entries_of(const char* archive, uint16_t method)
{
    zip_reader reader(archive_source{archive});
    std::vector<located_entry> found;
    for (uint64_t i = 0; i < reader.entry_count(); ++i) {
        archive_entry entry = reader.next_entry();
        if (entry.method == method && entry.uncompressed_size > 0) {
            // Taken before the push below, which moves from the entry.
            const uint64_t start = entry_data_start(reader.file(), entry);
            found.push_back({std::move(entry), start});
        }
    }
    return found;
}

// Wall and processor time (user + system) of `work`.
struct timing {
    double wall = 0, processor = 0;
};

// Counts every thread of the process since it started, so only the difference between two calls is
// a measurement.
double processor_seconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

timing timed(const std::function<void()>& work)
{
    // The processor clock is read first here and last below (a braced list is evaluated left to
    // right), so its interval encloses the wall interval.
    const double processor = processor_seconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            processor_seconds() - processor};
}

// Runs inside the timed work; the exception ends the whole comparison and main turns it into
// status 1.
void check(bool ok, const archive_entry& entry)
{
    if (!ok)
        throw std::runtime_error("wrong CRC or size for " + entry.name);
}

// Each entry's stored bytes read whole first, so that both inflaters are
// timed on bytes in memory alone.
int compare_inflaters(const char* archive)
{
    archive_file file(archive_source{archive});
    std::vector<std::pair<archive_entry, std::string>> raw;
    for (const auto& located : entries_of(archive, Z_DEFLATED)) {
        std::string bytes(located.entry.compressed_size, '\0');
        if (!file.read_exactly(located.data_start, bytes.data(), bytes.size()))
            throw std::runtime_error("cannot read " + located.entry.name);
        raw.emplace_back(located.entry, std::move(bytes));
    }
    std::vector<unsigned char> out(piece);
    const timing zlib_time = timed([&] {
        for (const auto& [entry, bytes] : raw) {
            z_stream z{};
            // Negative window bits select raw deflate, since a zip entry has no zlib header or
            // trailer. zlib then verifies no checksum itself, hence the separate crc32 below.
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
                throw std::runtime_error("inflateInit2");
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
            z.avail_in = static_cast<uInt>(bytes.size());
            uLong crc = crc32(0, Z_NULL, 0);
            uint64_t size = 0;
            int rc = Z_OK;
            // One round per filled buffer: an entry of 600 KiB comes out as 256, 256 and 88 KiB,
            // the last with Z_STREAM_END. Truncated input ends the loop with an error code
            // instead, which check rejects.
            while (rc == Z_OK) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&z, Z_NO_FLUSH);
                const size_t n = out.size() - z.avail_out;
                crc = crc32(crc, out.data(), static_cast<uInt>(n));
                size += n;
            }
            inflateEnd(&z);
            check(rc == Z_STREAM_END && crc == entry.crc && size == entry.uncompressed_size, entry);
        }
    });
    // Allocated once, outside the timing; isal_inflate_init readies it again for each entry.
    auto state = std::make_unique<inflate_state>();
    const timing isal_time = timed([&] {
        for (const auto& [entry, bytes] : raw) {
            isal_inflate_init(state.get());
            // Set after the init, which clears it. The input is still taken as raw deflate, but
            // the CRC of the output is kept in state->crc.
            state->crc_flag = ISAL_GZIP_NO_HDR;
            state->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
            state->avail_in = static_cast<uint32_t>(bytes.size());
            uint64_t size = 0;
            while (state->block_state != ISAL_BLOCK_FINISH) {
                state->next_out = out.data();
                state->avail_out = static_cast<uint32_t>(out.size());
                if (isal_inflate(state.get()) != ISAL_DECOMP_OK)
                    break;
                const size_t n = out.size() - state->avail_out;
                // No output and no input left means a truncated stream: another call could not
                // advance it, and the loop would never end. The unfinished state then fails the
                // check.
                if (n == 0 && state->avail_in == 0 && state->block_state != ISAL_BLOCK_FINISH)
                    break;
                size += n;
            }
            check(state->block_state == ISAL_BLOCK_FINISH && state->crc == entry.crc && size == entry.uncompressed_size,
                  entry);
        }
    });
    uint64_t in = 0, total = 0;
    for (const auto& [entry, bytes] : raw) {
        in += bytes.size();
        total += entry.uncompressed_size;
    }
    std::printf("%zu deflated entries, %.1f MiB in, %.1f MiB out\nzlib %.2f s (%.2f s processor)\n"
                "isa-l %.2f s (%.2f s processor)\n",
                raw.size(), static_cast<double>(in) / (1 << 20), static_cast<double>(total) / (1 << 20), zlib_time.wall,
                zlib_time.processor, isal_time.wall, isal_time.processor);
    return 0;
}

// Owns the folder: whatever it held is deleted before each run and again at the end. Method 0 is
// stored, so an entry's data bytes are its content.
int compare_stored(const char* archive, const fs::path& folder)
{
    const auto entries = entries_of(archive, 0);
    archive_file file(archive_source{archive});
    // Both variants read every piece for the CRC; only the way the bytes reach the new file
    // differs. Emptying the folder and the sync stay outside the timing, so earlier writes are not
    // charged to this run.
    const auto copy_all = [&](bool kernel) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        ::sync();
        return timed([&] {
            size_t n = 0;
            for (const auto& [entry, start] : entries) {
                // Numbered names avoid subfolders and clashes between entries. O_EXCL needs the
                // folder emptied first, as each run uses the same numbers.
                const std::string target = (folder / std::to_string(n++)).string();
                const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                uint32_t crc = 0;
                for (uint64_t done = 0; done < entry.compressed_size;) {
                    // An entry of 614400 bytes is copied as 262144, 262144 and 90112.
                    const size_t length = static_cast<size_t>(std::min<uint64_t>(piece, entry.compressed_size - done));
                    const std::string_view bytes = file.read_ahead(start + done, length);
                    // Each result seeds the next call, giving one CRC over all pieces.
                    crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
                    loff_t at = static_cast<loff_t>(start + done);
                    // The explicit input offset leaves the archive's file position alone; the null
                    // output offset appends at fd's own position.
                    const ssize_t written = kernel ? ::copy_file_range(file.descriptor(), &at, fd, nullptr, length, 0)
                                                   : ::write(fd, bytes.data(), length);
                    // A partial count is an error, not retried, so done always matches what was
                    // written.
                    if (written != static_cast<ssize_t>(length))
                        throw std::runtime_error("short copy of " + entry.name);
                    done += length;
                }
                ::close(fd);
                check(crc == entry.crc, entry);
            }
        });
    };
    timing write_time, kernel_time;
    for (int round = 0; round < 5; ++round) {  // alternated, the fastest of each kept
        const timing w = copy_all(false), k = copy_all(true);
        // Round 0 must be taken unconditionally: the initial wall time of 0 could never be beaten.
        if (round == 0 || w.wall < write_time.wall)
            write_time = w;
        if (round == 0 || k.wall < kernel_time.wall)
            kernel_time = k;
    }
    fs::remove_all(folder);
    std::printf("%zu stored entries\nread+write %.2f s (%.2f s processor)\ncopy_file_range %.2f s (%.2f s processor)\n",
                entries.size(), write_time.wall, write_time.processor, kernel_time.wall, kernel_time.processor);
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "--inflaters" && argc == 3)
            return compare_inflaters(argv[2]);
        if (mode == "--stored" && argc == 4)
            return compare_stored(argv[2], argv[3]);
        if (mode == "--install" && argc == 4) {
            fs::create_directories(argv[3]);
            install_archive(argv[2], argv[3], {}, [](const std::string& line) { std::cerr << line << "\n"; });
            return 0;
        }
        // Tested after the named modes, since --inflaters ARCHIVE also has argc 3 and would be
        // taken for an archive and a destination.
        if (argc == 3) {
            const auto files = product_unzip(argv[1], argv[2]);
            std::printf("%zu files\n", files.size());
            return 0;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s [--install] ARCHIVE DESTINATION | --inflaters ARCHIVE | --stored ARCHIVE FOLDER\n",
                 argv[0]);
    return 2;
}
