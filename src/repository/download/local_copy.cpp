#include "repository/download/local_copy.h"

#include "repository/download/archive_record.h"
#include "repository/download/blob_digest.h"
#include "repository/checksum.h"

#include <sys/stat.h>

#include <stdexcept>

bool is_listed_blob(const std::filesystem::path& archive, const std::string& blob_name, const listed_blob_t& listed,
                    const std::filesystem::path& known_folder)
{
    struct stat status {};
    if (!listed.size || listed.etag.empty() || ::lstat(archive.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) != *listed.size)
        return false;
    try {
        const auto record = load_archive_record(known_folder, blob_name);
        if (record && record->etag == listed.etag && record->size == *listed.size)
            return file_xxh3_hex(archive) == record->xxh3;
        if (listed.content_md5.empty())
            return false;
        md5_digest md5;
        const std::string xxh3 = file_xxh3_hex(archive, [&md5](const char* data, size_t size) { md5.update(data, size); });
        if (md5.base64_final() != listed.content_md5)
            return false;
        save_archive_record(known_folder, {blob_name, *listed.size, listed.etag, xxh3});
        return true;
    } catch (const std::runtime_error&) {
        return false;  // unreadable: fetched again
    }
}
