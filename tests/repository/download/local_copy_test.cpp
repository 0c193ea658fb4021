#include "repository/download/local_copy.h"

#include "repository/download/archive_record.h"
#include "repository/download/blob_digest.h"

#include "support/http_server.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const std::string blob_name = "pkg/1.0 deb amd64.zip";
const std::string blob_bytes = "PK\x05\x06 the listed blob's bytes";
const std::string listed_etag = "\"0x8DCVELKIN0001\"";

enum class on_disk_t { the_blob, same_size_other_bytes, shorter, missing, link_to_the_blob, folder };
enum class record_t { none, of_the_blob, of_other_etag, of_other_bytes };

struct local_case {
    const char* what;
    on_disk_t on_disk;
    record_t record;
    bool md5_stored;
    bool size_listed;
    bool etag_listed;
    bool expected;
};

void PrintTo(const local_case& c, std::ostream* os) { *os << c.what; }

class IsListedBlob : public ::testing::TestWithParam<local_case> {};

// The file is taken for the blob only when its bytes are proven to be the blob's.
TEST_P(IsListedBlob, OnlyWhenTheBytesAreProvenTheBlobs)
{
    const local_case& c = GetParam();
    scoped_temp_dir dir;
    const fs::path archive = dir.path() / "pkg.zip", known = dir.path() / ".velkin-known";
    std::string other = blob_bytes;
    other[other.size() / 2] ^= 0x20;
    switch (c.on_disk) {
    case on_disk_t::the_blob: write_file(archive, blob_bytes); break;
    case on_disk_t::same_size_other_bytes: write_file(archive, other); break;
    case on_disk_t::shorter: write_file(archive, blob_bytes.substr(1)); break;
    case on_disk_t::missing: break;
    case on_disk_t::link_to_the_blob:
        write_file(dir.path() / "elsewhere.zip", blob_bytes);
        fs::create_symlink("elsewhere.zip", archive);
        break;
    case on_disk_t::folder: fs::create_directory(archive); break;
    }
    write_file(dir.path() / "reference", blob_bytes);
    const std::string blob_xxh3 = file_xxh3_hex(dir.path() / "reference");
    switch (c.record) {
    case record_t::none: break;
    case record_t::of_the_blob:
        save_archive_record(known, {blob_name, blob_bytes.size(), listed_etag, blob_xxh3});
        break;
    case record_t::of_other_etag:
        save_archive_record(known, {blob_name, blob_bytes.size(), "\"0x8DCVELKIN0000\"", blob_xxh3});
        break;
    case record_t::of_other_bytes:
        save_archive_record(known, {blob_name, blob_bytes.size(), listed_etag, std::string(32, '0')});
        break;
    }

    listed_blob_t listed;
    if (c.size_listed)
        listed.size = blob_bytes.size();
    if (c.etag_listed)
        listed.etag = listed_etag;
    if (c.md5_stored)
        listed.content_md5 = md5_base64(blob_bytes);

    EXPECT_EQ(is_listed_blob(archive, blob_name, listed, known), c.expected);

    // Proven by the stored MD5, the blob is recorded: the next run needs no MD5.
    const auto record = load_archive_record(known, blob_name);
    if (c.expected) {
        ASSERT_TRUE(record);
        EXPECT_EQ(record->etag, listed_etag);
        EXPECT_EQ(record->xxh3, blob_xxh3);
        listed.content_md5.clear();
        EXPECT_TRUE(is_listed_blob(archive, blob_name, listed, known));
    } else if (c.record == record_t::none) {
        EXPECT_FALSE(record);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsListedBlob,
    ::testing::Values(
        local_case{"recorded, the same bytes", on_disk_t::the_blob, record_t::of_the_blob, false, true, true, true},
        local_case{"recorded, other bytes of the same size", on_disk_t::same_size_other_bytes, record_t::of_the_blob,
                   false, true, true, false},
        local_case{"recorded, other bytes, even with an MD5 stored", on_disk_t::same_size_other_bytes,
                   record_t::of_the_blob, true, true, true, false},
        local_case{"a record whose digest is not the file's", on_disk_t::the_blob, record_t::of_other_bytes, false,
                   true, true, false},
        local_case{"the stored MD5 matches", on_disk_t::the_blob, record_t::none, true, true, true, true},
        local_case{"the stored MD5 does not match", on_disk_t::same_size_other_bytes, record_t::none, true, true,
                   true, false},
        local_case{"a record of an earlier blob, the MD5 matches", on_disk_t::the_blob, record_t::of_other_etag,
                   true, true, true, true},
        local_case{"a record of an earlier blob, no MD5", on_disk_t::the_blob, record_t::of_other_etag, false, true,
                   true, false},
        local_case{"no record, no MD5", on_disk_t::the_blob, record_t::none, false, true, true, false},
        local_case{"another size", on_disk_t::shorter, record_t::of_the_blob, true, true, true, false},
        local_case{"a listing without the size", on_disk_t::the_blob, record_t::of_the_blob, true, false, true,
                   false},
        local_case{"a listing without the ETag", on_disk_t::the_blob, record_t::of_the_blob, true, true, false,
                   false},
        local_case{"no archive", on_disk_t::missing, record_t::of_the_blob, true, true, true, false},
        local_case{"a link to the blob's bytes", on_disk_t::link_to_the_blob, record_t::of_the_blob, true, true,
                   true, false},
        local_case{"a folder", on_disk_t::folder, record_t::of_the_blob, true, true, true, false}));

}  // namespace
