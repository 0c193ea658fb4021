/*
 * Checks when is_listed_blob may take a file already on disk for the blob in the listing, so that
 * it need not be downloaded again. Each case prepares a file, a record in the known folder and
 * perhaps a later change to the file, then asks for the verdict. The stop check passed in doubles
 * as a probe, since its calls show whether the file was read. Further tests write to the file
 * during hashing and leave out parts of the listing.
 */
#include "repository/download/local_copy.h"

#include "files/file_descriptor.h"
#include "files/file_identity.h"
#include "repository/download/archive_record.h"
#include "repository/download/blob_digest.h"

#include "support/http_server.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The slash and the spaces are deliberate: a record must be kept and found for a name that cannot
// serve as a single file name.
const std::string blob_name = "pkg/1.0 deb amd64.zip";
const std::string blob_bytes = "PK\x05\x06 the listed blob's bytes";
const std::string listed_etag = "\"0x8DCVELKIN0001\"";

// What lies at the archive's path when the records are made. The last three are not regular files,
// and they must be refused even where the bytes behind them are right.
enum class on_disk_t { the_blob, same_size_other_bytes, shorter, missing, link_to_the_blob, folder, fifo };
enum class record_t {
    none,
    of_the_blob,                // as velkin wrote them before it kept the file's identity
    of_the_blob_and_the_file,   // with the identity the file has
    of_other_etag,
    of_other_bytes,
    of_other_size,
    garbage,
    of_another_blob,            // another blob's record, with this file's identity, put in its place
};
// What happened to the file after the record was written.
enum class since_t { nothing, written_in_place, renamed_over_other_bytes, renamed_over_same_bytes, made_a_fifo, made_a_link };

// One row of the table below: the first three fields build the scene, md5_stored completes the
// listing, and the last two are what is_listed_blob must answer and whether it may read the file
// for that.
struct local_case {
    const char* what;
    on_disk_t on_disk;
    record_t record;
    since_t since;
    bool md5_stored;
    bool expected;
    bool read;  // whether the file had to be read to tell
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// local_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const local_case& c, std::ostream* os) { *os << c.what; }

// Records `record` with the identity the file at `archive` has now, as a
// download that found it unchanged records it.
void record_with_identity(const fs::path& archive, archive_record_t record, const fs::path& known)
{
    // O_NOFOLLOW makes the open fail on a link instead of describing its target, and O_NONBLOCK
    // keeps it from waiting for a writer on a FIFO.
    const file_descriptor fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // The record was passed by value, so the caller's copy stays without an identity.
    record.file = settled_identity(fd.get());
    save_archive_record(known, record);
}

// The name of the record file of `blob_name`, whatever its key.
fs::path record_file_of(const fs::path& known)
{
    // Takes the first entry of the folder, so it is right only when exactly one record was saved
    // there; an empty folder has no entry to dereference.
    return fs::directory_iterator(known)->path();
}

class IsListedBlob : public ::testing::TestWithParam<local_case> {};

// The file is taken for the blob only when its bytes are proven to be the
// blob's: by a record that it still matches in every identifying detail,
// by its digest, or by the stored MD5.
TEST_P(IsListedBlob, OnlyWhenTheBytesAreProvenTheBlobs)
{
    const local_case& c = GetParam();
    scoped_temp_dir dir;
    const fs::path archive = dir.path() / "pkg.zip", known = dir.path() / ".velkin-known";
    std::string other = blob_bytes;
    // One bit in the middle changes and the length stays, so a check of the size alone would not
    // notice.
    other[other.size() / 2] ^= 0x20;
    switch (c.on_disk) {
    case on_disk_t::the_blob: write_file(archive, blob_bytes); break;
    case on_disk_t::same_size_other_bytes: write_file(archive, other); break;
    // Dropping the first byte leaves the file one byte short of the listed size.
    case on_disk_t::shorter: write_file(archive, blob_bytes.substr(1)); break;
    case on_disk_t::missing: break;
    case on_disk_t::link_to_the_blob:
        write_file(dir.path() / "elsewhere.zip", blob_bytes);
        // A relative target is resolved from the folder of the link, which is where elsewhere.zip
        // was written.
        fs::create_symlink("elsewhere.zip", archive);
        break;
    case on_disk_t::folder: fs::create_directory(archive); break;
    case on_disk_t::fifo: ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0); break;
    }
    write_file(dir.path() / "reference", blob_bytes);
    // Taken from a separate file, because the archive may be missing, hold other bytes or be
    // something that cannot be read.
    const std::string blob_xxh3 = file_xxh3_hex(dir.path() / "reference");
    const archive_record_t of_the_blob{blob_name, blob_bytes.size(), listed_etag, blob_xxh3, {}};
    switch (c.record) {
    case record_t::none: break;
    case record_t::of_the_blob: save_archive_record(known, of_the_blob); break;
    case record_t::of_the_blob_and_the_file: record_with_identity(archive, of_the_blob, known); break;
    case record_t::of_other_etag:
        save_archive_record(known, {blob_name, blob_bytes.size(), "\"0x8DCVELKIN0000\"", blob_xxh3, {}});
        break;
    case record_t::of_other_bytes:
        save_archive_record(known, {blob_name, blob_bytes.size(), listed_etag, std::string(32, '0'), {}});
        // Shaped like a digest but not that of the blob, so the record is readable and fails only
        // when the file's bytes are compared with it.
        break;
    case record_t::of_other_size: {
        record_with_identity(archive, of_the_blob, known);
        // The saved record is loaded, changed and written back in its own format, so it stays well
        // formed and keeps the file's true identity. Only the size contradicts the listing, and
        // that must be enough to set the record aside.
        archive_record_t edited = *load_archive_record(known, blob_name);
        edited.size = 99;
        write_file(record_file_of(known), format_archive_record(edited));
        break;
    }
    case record_t::garbage:
        // Saved properly first, so that the file with the right name exists and can then be
        // overwritten with unreadable content.
        save_archive_record(known, of_the_blob);
        write_file(record_file_of(known), "velkin-known-archive 2\nname \x01\x02garbage\n");
        break;
    case record_t::of_another_blob: {
        record_with_identity(archive, of_the_blob, known);
        archive_record_t another = *load_archive_record(known, blob_name);
        // Everything but the name fits this file, identity included. The name inside the record
        // must therefore be compared too, not just the place where it was found.
        another.blob_name = "pkg/0.9 deb amd64.zip";
        write_file(record_file_of(known), format_archive_record(another));
        break;
    }
    }
    switch (c.since) {
    case since_t::nothing: break;
    case since_t::written_in_place: {
        // Kept so that the modification time can be put back after the write.
        struct stat before {};
        ASSERT_EQ(::stat(archive.c_str(), &before), 0);
        // Opened without O_TRUNC and written at offset 0 with the same number of bytes, so inode
        // and size both stay as recorded.
        const int fd = ::open(archive.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
        ::close(fd);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};  // its time set back
        // Setting the times back cannot hide the write completely: the system sets the change time
        // to the present, and no call sets it back. That is what is left to tell the recorded file
        // from this one.
        ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
        break;
    }
    case since_t::renamed_over_other_bytes:
    case since_t::renamed_over_same_bytes:
        write_file(dir.path() / "new.zip", c.since == since_t::renamed_over_same_bytes ? blob_bytes : other);
        // The path stays the same but now leads to another file, so the recorded identity no
        // longer fits, whatever the bytes are.
        fs::rename(dir.path() / "new.zip", archive);
        break;
    case since_t::made_a_fifo:
        fs::remove(archive);
        // Opening a FIFO to read it could block for good, so the verdict must come from the kind
        // of file, without a read.
        ASSERT_EQ(::mkfifo(archive.c_str(), 0600), 0);
        break;
    case since_t::made_a_link:
        write_file(dir.path() / "elsewhere.zip", blob_bytes);
        fs::remove(archive);
        fs::create_symlink("elsewhere.zip", archive);
        break;
    }

    // Size and ETag are listed in every case; the MD5 is added only where the case says so, as it
    // is a proof that needs no record.
    listed_blob_t listed;
    listed.size = blob_bytes.size();
    listed.etag = listed_etag;
    if (c.md5_stored)
        listed.content_md5 = md5_base64(blob_bytes);

    int asked = 0;  // the stop check is asked before every piece read
    const auto count = [&asked] {
        ++asked;
        return false;
    };
    EXPECT_EQ(is_listed_blob(archive, blob_name, listed, known, count), c.expected);
    // A file that is refused or accepted without hashing never causes the stop check to be asked,
    // so a count above zero stands for a read.
    EXPECT_EQ(asked > 0, c.read);

    // Once proven, the blob is recorded with the file's identity: the next
    // run neither needs the MD5 nor reads the file.
    const auto record = load_archive_record(known, blob_name);
    if (c.expected) {
        ASSERT_TRUE(record);
        EXPECT_EQ(record->etag, listed_etag);
        EXPECT_EQ(record->xxh3, blob_xxh3);
        EXPECT_TRUE(record->file);
        // With the MD5 gone, only the record can prove the file, and a count of zero then shows
        // that its identity was enough.
        listed.content_md5.clear();
        asked = 0;
        EXPECT_TRUE(is_listed_blob(archive, blob_name, listed, known, count));
        EXPECT_EQ(asked, 0);
    } else if (c.record == record_t::none) {
        // A refusal must not create a record. Cases that began with one are left out, since theirs
        // may still be there.
        EXPECT_FALSE(record);
    }
}

// The rows follow the order in which proofs can apply. A wrong size or kind of file is refused
// unread. A record with a matching identity is accepted unread. One for the listed ETag without a
// matching identity has its digest compared, so a copy of the same bytes renamed over the file
// still passes with no MD5. If no usable record is left, the stored MD5 decides, and without that
// there is nothing to compare with, so the file is refused unread.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsListedBlob,
    ::testing::Values(
        local_case{"recorded before identities, the same bytes: read and recorded with its identity",
                   on_disk_t::the_blob, record_t::of_the_blob, since_t::nothing, false, true, true},
        local_case{"recorded with its identity, untouched: not read", on_disk_t::the_blob,
                   record_t::of_the_blob_and_the_file, since_t::nothing, false, true, false},
        local_case{"recorded, then other bytes of the same size written in place, its time set back",
                   on_disk_t::the_blob, record_t::of_the_blob_and_the_file, since_t::written_in_place, false, false,
                   true},
        local_case{"recorded, then another file renamed over it", on_disk_t::the_blob,
                   record_t::of_the_blob_and_the_file, since_t::renamed_over_other_bytes, true, false, true},
        local_case{"recorded, then a copy of the same bytes renamed over it", on_disk_t::the_blob,
                   record_t::of_the_blob_and_the_file, since_t::renamed_over_same_bytes, false, true, true},
        local_case{"recorded, then made a FIFO", on_disk_t::the_blob, record_t::of_the_blob_and_the_file,
                   since_t::made_a_fifo, true, false, false},
        local_case{"recorded, then made a link to the blob's bytes", on_disk_t::the_blob,
                   record_t::of_the_blob_and_the_file, since_t::made_a_link, true, false, false},
        local_case{"recorded, other bytes of the same size", on_disk_t::same_size_other_bytes, record_t::of_the_blob,
                   since_t::nothing, false, false, true},
        local_case{"recorded, other bytes, even with an MD5 stored", on_disk_t::same_size_other_bytes,
                   record_t::of_the_blob, since_t::nothing, true, false, true},
        local_case{"a record whose digest is not the file's", on_disk_t::the_blob, record_t::of_other_bytes,
                   since_t::nothing, false, false, true},
        local_case{"a record edited to another size, no MD5", on_disk_t::the_blob, record_t::of_other_size,
                   since_t::nothing, false, false, false},
        local_case{"a record edited to another size, the MD5 matches", on_disk_t::the_blob, record_t::of_other_size,
                   since_t::nothing, true, true, true},
        local_case{"a garbage record, no MD5", on_disk_t::the_blob, record_t::garbage, since_t::nothing, false, false,
                   false},
        local_case{"another blob's record put in its place, no MD5", on_disk_t::the_blob, record_t::of_another_blob,
                   since_t::nothing, false, false, false},
        local_case{"the stored MD5 matches", on_disk_t::the_blob, record_t::none, since_t::nothing, true, true, true},
        local_case{"the stored MD5 does not match", on_disk_t::same_size_other_bytes, record_t::none, since_t::nothing,
                   true, false, true},
        local_case{"a record of an earlier blob, the MD5 matches", on_disk_t::the_blob, record_t::of_other_etag,
                   since_t::nothing, true, true, true},
        local_case{"a record of an earlier blob, no MD5", on_disk_t::the_blob, record_t::of_other_etag,
                   since_t::nothing, false, false, false},
        local_case{"no record, no MD5", on_disk_t::the_blob, record_t::none, since_t::nothing, false, false, false},
        local_case{"another size", on_disk_t::shorter, record_t::of_the_blob, since_t::nothing, true, false, false},
        local_case{"no archive", on_disk_t::missing, record_t::of_the_blob, since_t::nothing, true, false, false},
        local_case{"a link to the blob's bytes", on_disk_t::link_to_the_blob, record_t::of_the_blob, since_t::nothing,
                   true, false, false},
        local_case{"a folder", on_disk_t::folder, record_t::of_the_blob, since_t::nothing, true, false, false},
        local_case{"a FIFO", on_disk_t::fifo, record_t::of_the_blob, since_t::nothing, true, false, false}));

// Another process writes to the archive while a re-run hashes it, or just
// after its last byte was hashed, before the record is written: the file
// is not taken for the blob, and no record ties the blob's digest to it.
TEST(IsListedBlob, AFileWrittenToOnceHashingBeganIsNotTakenNorRecorded)
{
    std::string other = blob_bytes;
    // The length stays the same, so only the content and the change time can give the write away.
    other[0] ^= 0x20;
    // The stop check is asked before each piece read: before the first, and
    // before the read that finds the end, once every byte was hashed.
    for (const int written_at : {1, 2}) {
        scoped_temp_dir dir;
        const fs::path archive = dir.path() / "pkg.zip", known = dir.path() / ".velkin-known";
        write_file(archive, blob_bytes);
        listed_blob_t listed;
        listed.size = blob_bytes.size();
        listed.etag = listed_etag;
        // The MD5 fits the file as it is now, so without the write in between it would be accepted
        // and recorded.
        listed.content_md5 = md5_base64(blob_bytes);
        int asked = 0;
        const auto write_meanwhile = [&] {
            // At 1 the write comes before any byte is hashed, so the digest itself is wrong. At 2
            // the right bytes were already hashed and the digest matches; only a look at the
            // file's identity after hashing can reveal the change.
            if (++asked == written_at) {
                struct stat before {};
                EXPECT_EQ(::stat(archive.c_str(), &before), 0);
                const file_descriptor fd(::open(archive.c_str(), O_WRONLY | O_CLOEXEC));
                EXPECT_EQ(::pwrite(fd.get(), other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
                const struct timespec times[2] = {before.st_atim, before.st_mtim};  // its time set back
                EXPECT_EQ(::futimens(fd.get(), times), 0);
            }
            // False lets the hashing go on, so a refusal comes from the write and not from a stop.
            return false;
        };
        EXPECT_FALSE(is_listed_blob(archive, blob_name, listed, known, write_meanwhile)) << written_at;
        // Makes sure the write really took place; had the check been asked less often, the test
        // would prove nothing.
        EXPECT_GE(asked, written_at);
        EXPECT_FALSE(load_archive_record(known, blob_name)) << written_at;
        // The next run reads it again, and finds other bytes.
        EXPECT_FALSE(is_listed_blob(archive, blob_name, listed, known)) << written_at;
    }
}

// Shows that a listing without a size or without an ETag is not enough to accept a file, however
// good the other proofs are.
TEST(IsListedBlob, NeedsTheSizeAndTheETagListed)
{
    scoped_temp_dir dir;
    const fs::path archive = dir.path() / "pkg.zip", known = dir.path() / ".velkin-known";
    write_file(archive, blob_bytes);
    // Together with the MD5 below, this gives the file both kinds of proof.
    record_with_identity(archive, {blob_name, blob_bytes.size(), listed_etag, file_xxh3_hex(archive), {}}, known);
    listed_blob_t listed;
    listed.size = blob_bytes.size();
    listed.etag = listed_etag;
    listed.content_md5 = md5_base64(blob_bytes);
    // The full listing must succeed first, so that the two refusals below can be due only to the
    // field left out.
    EXPECT_TRUE(is_listed_blob(archive, blob_name, listed, known));
    listed_blob_t without_size = listed, without_etag = listed;
    // The size is optional, and having none is different from a size of zero; a missing ETag is an
    // empty string.
    without_size.size.reset();
    without_etag.etag.clear();
    EXPECT_FALSE(is_listed_blob(archive, blob_name, without_size, known));
    EXPECT_FALSE(is_listed_blob(archive, blob_name, without_etag, known));
}

}  // namespace
