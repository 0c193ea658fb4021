#include "repository/download/archive_record.h"

#include "files/file_descriptor.h"
#include "repository/url.h"
#include "text/text.h"

#include <xxhash.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

const char* const known_folder_name = ".velkin-known";

namespace {

const char* const known_header = "velkin-known-archive 2";
// Records without the file's identity: still read, and written when it is unknown.
const char* const identityless_header = "velkin-known-archive 1";
constexpr size_t largest_known_record = size_t{64} * 1024;

// A file name for the blob: names may hold "/" and run past NAME_MAX.
fs::path record_path(const fs::path& folder, const std::string& blob_name)
{
    const XXH128_hash_t hash = XXH3_128bits(blob_name.data(), blob_name.size());
    char key[40];
    (void)std::snprintf(key, sizeof key, "%016llx%016llx", static_cast<unsigned long long>(hash.high64),
                        static_cast<unsigned long long>(hash.low64));
    return folder / (std::string(key) + ".record");
}

std::optional<int64_t> parse_signed(const std::string& text)
{
    const bool negative = !text.empty() && text[0] == '-';
    const auto magnitude = parse_decimal(negative ? text.substr(1) : text);
    if (!magnitude || *magnitude > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude);
}

// "<device> <inode> <size> <modified> <changed>", times in nanoseconds.
std::string format_identity(const file_identity& file)
{
    return std::to_string(file.device) + " " + std::to_string(file.inode) + " " + std::to_string(file.size) + " " +
           std::to_string(file.modified_ns) + " " + std::to_string(file.changed_ns);
}

std::optional<file_identity> parse_identity(const std::string& text)
{
    std::istringstream in(text);
    std::string device, inode, size, modified, changed, rest;
    if (!(in >> device >> inode >> size >> modified >> changed) || (in >> rest))
        return std::nullopt;
    const auto d = parse_decimal(device), i = parse_decimal(inode), s = parse_decimal(size);
    const auto m = parse_signed(modified), c = parse_signed(changed);
    if (!d || !i || !s || !m || !c)
        return std::nullopt;
    file_identity file{*d, *i, *s, *m, *c};
    // Only the one spelling of it: a record is written, never typed.
    if (format_identity(file) != text)
        return std::nullopt;
    return file;
}

bool is_hex_digest(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string format_archive_record(const archive_record_t& record)
{
    std::string text = std::string(record.file ? known_header : identityless_header) + "\n" + "name " +
                       percent_encode(record.blob_name, true) + "\n" + "size " + std::to_string(record.size) + "\n" +
                       "etag " + percent_encode(record.etag, false) + "\n" + "xxh3 " + record.xxh3 + "\n";
    if (record.file)
        text += "file " + format_identity(*record.file) + "\n";
    return text;
}

std::optional<archive_record_t> parse_archive_record(const std::string& text, const std::string& blob_name)
{
    std::istringstream in(text);
    std::string header, name, size, etag, xxh3, identity, rest;
    if (!std::getline(in, header) || (header != known_header && header != identityless_header) ||
        !read_field(in, "name", name) || !read_field(in, "size", size) || !read_field(in, "etag", etag) ||
        !read_field(in, "xxh3", xxh3) || (header == known_header && !read_field(in, "file", identity)) ||
        std::getline(in, rest) || text.empty() || text.back() != '\n')
        return std::nullopt;
    std::optional<file_identity> file;
    if (header == known_header && !(file = parse_identity(identity)))
        return std::nullopt;
    const auto decoded_name = strict_percent_decode(name);
    const auto decoded_etag = strict_percent_decode(etag);
    const auto bytes = parse_decimal(size);
    if (!decoded_name || *decoded_name != blob_name || !decoded_etag || decoded_etag->empty() || !bytes ||
        !is_hex_digest(xxh3))
        return std::nullopt;
    return archive_record_t{blob_name, *bytes, *decoded_etag, xxh3, file};
}

void save_archive_record(const fs::path& folder, const archive_record_t& record)
{
    std::error_code ignored;
    fs::create_directory(folder, ignored);
    replace_file_whole(record_path(folder, record.blob_name).string(), format_archive_record(record));
}

std::optional<archive_record_t> load_archive_record(const fs::path& folder, const std::string& blob_name)
{
    return parse_archive_record(read_small_file(record_path(folder, blob_name).string(), largest_known_record),
                                blob_name);
}

void forget_archive_record(const fs::path& folder, const std::string& blob_name)
{
    ::unlink(record_path(folder, blob_name).c_str());
    ::rmdir(folder.c_str());  // only once empty
}
