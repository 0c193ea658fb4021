/*
 * Decides whether a local file already is the listed blob, trying the cheapest proof first: size,
 * then the identity kept in a matching record, then one read of the whole file. All of it works on
 * one open descriptor, so the identity and the bytes come from the same file even if the path is
 * replaced meanwhile. A successful read is recorded, which lets the next call answer without
 * reading.
 */
#include "repository/download/local_copy.h"

#include "files/file_descriptor.h"
#include "repository/download/blob_digest.h"
#include "repository/checksum.h"

#include <fcntl.h>

#include <memory>
#include <stdexcept>

namespace {

// The archive, never through a link nor waiting on a FIFO.
file_descriptor open_archive(const std::filesystem::path& archive)
{
    return file_descriptor(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

bool is_listed_blob(const std::filesystem::path& archive, const std::string& blob_name, const listed_blob_t& listed,
                    const std::filesystem::path& known_folder, const std::function<bool()>& stop)
{
    if (!listed.size || listed.etag.empty())
        return false;
    const file_descriptor fd = open_archive(archive);
    const auto found = identity_of(fd.get());
    if (!found || found->size != *listed.size)
        return false;
    const auto record = load_archive_record(known_folder, blob_name);
    const bool recorded = record && record->etag == listed.etag && record->size == *listed.size;
    if (recorded && record->file == found)
        return true;  // untouched since its bytes were known
    if (!recorded && listed.content_md5.empty())
        return false;
    try {
        std::unique_ptr<md5_digest> md5;
        // A matching record is judged by its XXH3 alone, so the costlier MD5 is computed only
        // without one.
        if (!recorded)
            md5 = std::make_unique<md5_digest>();
        std::string xxh3;
        // Whatever changes the file while or after it is read shows.
        const identity_across_read read = identity_across(fd.get(), [&] {
            xxh3 = descriptor_xxh3_hex(
                fd.get(), archive.string(),
                [&md5](const char* data, size_t size) {
                    if (md5)
                        md5->update(data, size);
                },
                stop);
        });
        if (!read.unchanged)
            return false;  // changed while it was read: fetched again
        // `md5` is set exactly when `recorded` is false, so the second branch never meets a null
        // pointer.
        if (recorded ? xxh3 != record->xxh3 : md5->base64_final() != listed.content_md5)
            return false;
        save_archive_record(known_folder, {blob_name, *listed.size, listed.etag, xxh3, read.identity});
        return true;
    } catch (const std::runtime_error&) {
        // A stop and a failed read both arrive as runtime_error; asking `stop` again tells them
        // apart.
        if (stop && stop())
            throw std::runtime_error("Interrupted");
        return false;  // unreadable: fetched again
    }
}
