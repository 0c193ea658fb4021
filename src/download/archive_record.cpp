/*
 * Keeps one small text record for each blob name in a folder, with the blob's size, ETag and xxh3
 * digest. Saving formats a record and renames it into place; loading finds the file again through
 * the hash of the name, reads it within a bound and parses it strictly. The text repeats the
 * blob's name, so a hash collision or a misplaced file reads as no record. Saving and forgetting
 * report no failure: a caller learns what is there only by loading.
 */
#include "download/archive_record.h"

#include "repository/url.h"
#include "text/text.h"

#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

const char* const known_folder_name = ".velkin-known";

namespace {

// The first line of a record, compared whole when parsing: a record with any other version number
// counts as none.
const char* const record_header = "velkin-known-archive 1";
constexpr off_t largest_record = off_t{64} * 1024;

// A file name for the blob: names may hold "/" and run past NAME_MAX.
fs::path record_path(const fs::path& folder, const std::string& blob_name)
{
    const XXH128_hash_t hash = XXH3_128bits(blob_name.data(), blob_name.size());
    // Two halves of 16 hex digits and the terminator take 33 of these bytes.
    char key[40];
    (void)std::snprintf(key, sizeof key, "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                        static_cast<unsigned long long>(hash.low64));
    return folder / (std::string(key) + ".record");
}

bool read_field(std::istream& in, const char* name, std::string& value)
{
    std::string line;
    // The space belongs to the prefix: "size 42" gives "42", "sizes 42" fails, and "size "
    // succeeds with an empty value.
    const std::string prefix = std::string(name) + " ";
    if (!std::getline(in, line) || line.compare(0, prefix.size(), prefix) != 0)
        return false;
    value = line.substr(prefix.size());
    return true;
}

bool is_hex_digest(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool write_whole(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as a failure, or the loop could spin without end.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string format_archive_record(const archive_record_t& record)
{
    // The order of the lines is part of the format, since the parser reads the fields in just this
    // order.
    return std::string(record_header) + "\n" + "name " + percent_encode(record.blob_name, true) + "\n" + "size " +
           std::to_string(record.size) + "\n" + "etag " + percent_encode(record.etag, false) + "\n" + "xxh3 " +
           record.xxh3 + "\n";
}

std::optional<archive_record_t> parse_archive_record(const std::string& text, const std::string& blob_name)
{
    std::istringstream in(text);
    std::string header, name, size, etag, xxh3, rest;
    // A fifth line after the header spoils the record. getline also accepts a last line without
    // its newline, so the final one is checked apart: a text that lost its end is refused.
    if (!std::getline(in, header) || header != record_header || !read_field(in, "name", name) ||
        !read_field(in, "size", size) || !read_field(in, "etag", etag) || !read_field(in, "xxh3", xxh3) ||
        std::getline(in, rest) || text.empty() || text.back() != '\n')
        return std::nullopt;
    const auto decoded_name = strict_percent_decode(name);
    const auto decoded_etag = strict_percent_decode(etag);
    const auto bytes = parse_decimal(size);
    if (!decoded_name || *decoded_name != blob_name || !decoded_etag || decoded_etag->empty() || !bytes ||
        !is_hex_digest(xxh3))
        return std::nullopt;
    return archive_record_t{blob_name, *bytes, *decoded_etag, xxh3};
}

void save_archive_record(const fs::path& folder, const archive_record_t& record)
{
    std::error_code ignored;
    fs::create_directory(folder, ignored);
    const fs::path path = record_path(folder, record.blob_name);
    // Written beside and renamed over, so a record is whole or absent; a
    // link left under the temporary's name is removed, never written through.
    const fs::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = write_whole(fd, format_archive_record(record));
    // close comes first in the condition, so the descriptor is released even after a failed write.
    // On any failure an earlier record stays as it was.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

std::optional<archive_record_t> load_archive_record(const fs::path& folder, const std::string& blob_name)
{
    const fs::path path = record_path(folder, blob_name);
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG check then turns away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= largest_record) {
        char buffer[4096];
        // The file may grow after fstat, so the loop has its own bound: the text ends at most one
        // buffer past 64 KiB.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= largest_record;)
            text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A file that was not read leaves the text empty, which fails at the header and gives nothing.
    return parse_archive_record(text, blob_name);
}

void forget_archive_record(const fs::path& folder, const std::string& blob_name)
{
    ::unlink(record_path(folder, blob_name).c_str());
    ::rmdir(folder.c_str());  // only once empty
}
