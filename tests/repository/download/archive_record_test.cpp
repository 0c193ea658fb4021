/*
 * Checks the text record that ties an archive to a blob's name, size, ETag and XXH3 digest, and
 * optionally to the identity of the file. Two tests format a record, damage the text in one way at
 * a time and require the parser to give nothing for it. The third keeps a record in a folder,
 * where it is saved, loaded, replaced and forgotten by blob name.
 */
#include "repository/download/archive_record.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The spaces, the slash and the ETag's quotes exercise the escaping: %20 and %22, with the slash
// left alone. With no file identity it is written as version 1.
const archive_record_t sample{"cvn sdk/1.0 deb amd64.zip", 4430684, "\"0x8DD1E2F3A4B5C6D\"",
                              "0123456789abcdef0123456789abcdef"};

// `text` with the first `from` made `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // `from` must occur in the text: otherwise find() gives npos and replace() throws, so a
    // misspelt case cannot pass unnoticed.
    return text.replace(text.find(from), from.size(), to);
}

}  // namespace

TEST(ArchiveRecord, ReadsBackOnlyAWholeRecordOfItsPackage)
{
    const std::string good = format_archive_record(sample);
    EXPECT_EQ(good, "velkin-known-archive 1\nname cvn%20sdk/1.0%20deb%20amd64.zip\nsize 4430684\n"
                    "etag %220x8DD1E2F3A4B5C6D%22\nxxh3 0123456789abcdef0123456789abcdef\n");
    const auto back = parse_archive_record(good, sample.blob_name);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size, sample.size);
    EXPECT_EQ(back->etag, sample.etag);
    EXPECT_EQ(back->xxh3, sample.xxh3);

    // The newline in the two digest cases makes the match fall on the second half of the digest,
    // leaving 16 + 15 = 31 digits in the short one.
    const std::pair<const char*, std::string> broken[] = {
        {"empty", ""},
        {"another version", replaced(good, "archive 1", "archive 2")},
        {"another package", replaced(good, "amd64.zip", "arm64.zip")},
        {"cut short", good.substr(0, good.size() - 1)},
        {"one line missing", replaced(good, "size 4430684\n", "")},
        {"a line more", good + "extra\n"},
        {"no ETag", replaced(good, "etag %220x8DD1E2F3A4B5C6D%22", "etag ")},
        {"a size that is no number", replaced(good, "size 4430684", "size 44x")},
        {"a digest too short", replaced(good, "0123456789abcdef\n", "0123456789abcde\n")},
        {"a digest in capitals", replaced(good, "abcdef\n", "ABCDEF\n")},
    };
    for (const auto& c : broken)
        EXPECT_FALSE(parse_archive_record(c.second, sample.blob_name)) << c.first;
}

TEST(ArchiveRecord, KeepsTheFilesIdentityAndReadsRecordsWithoutOne)
{
    archive_record_t known = sample;
    // The -5 shows that negative numbers survive; the identity's presence alone raises the version
    // to 2.
    known.file = file_identity{2049, 1234567, 4430684, 1765000000123456789, -5};
    const std::string good = format_archive_record(known);
    EXPECT_EQ(good, "velkin-known-archive 2\nname cvn%20sdk/1.0%20deb%20amd64.zip\nsize 4430684\n"
                    "etag %220x8DD1E2F3A4B5C6D%22\nxxh3 0123456789abcdef0123456789abcdef\n"
                    "file 2049 1234567 4430684 1765000000123456789 -5\n");
    const auto back = parse_archive_record(good, sample.blob_name);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file, known.file);
    EXPECT_EQ(back->xxh3, known.xxh3);

    // A record written before identities were kept: read, with none.
    const auto older = parse_archive_record(format_archive_record(sample), sample.blob_name);
    ASSERT_TRUE(older);
    EXPECT_FALSE(older->file);

    // Numbers must be spelt just as the writer spells them: 02049 has the value of 2049 and is
    // still turned down. The 20-digit time is past what 64 bits hold.
    const std::pair<const char*, std::string> broken[] = {
        {"the new version without the identity", replaced(good, "file 2049 1234567 4430684 1765000000123456789 -5\n", "")},
        {"the identity under the old version", replaced(good, "archive 2", "archive 1")},
        {"a field short", replaced(good, " -5\n", "\n")},
        {"a field more", replaced(good, " -5\n", " -5 7\n")},
        {"not a number", replaced(good, " 1234567 ", " 12e4567 ")},
        {"another spelling of a number", replaced(good, " 2049 ", " 02049 ")},
        {"two spaces", replaced(good, " 2049 ", "  2049 ")},
        {"a time past what fits", replaced(good, "1765000000123456789", "99999999999999999999")},
    };
    for (const auto& c : broken)
        EXPECT_FALSE(parse_archive_record(c.second, sample.blob_name)) << c.first;
}

TEST(ArchiveRecord, IsKeptOnDiskWithoutFollowingLinks)
{
    scoped_temp_dir dir;
    const fs::path folder = dir.path() / ".velkin-known";
    EXPECT_FALSE(load_archive_record(folder, sample.blob_name));

    save_archive_record(folder, sample);
    auto loaded = load_archive_record(folder, sample.blob_name);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->xxh3, sample.xxh3);
    EXPECT_FALSE(load_archive_record(folder, "another.zip"));

    // A record made a link to a file elsewhere is not read, and saving replaces the link.
    const fs::path record = fs::directory_iterator(folder)->path();
    const fs::path elsewhere = dir.path() / "elsewhere";
    // A valid record, so that refusing it can only be due to the link.
    write_file(elsewhere, format_archive_record(sample));
    fs::remove(record);
    fs::create_symlink(elsewhere, record);
    EXPECT_FALSE(load_archive_record(folder, sample.blob_name));
    archive_record_t newer = sample;
    newer.etag = "\"0x8DD1E2F3A4B5C7E\"";
    save_archive_record(folder, newer);
    // The target is unchanged: the save put a new file in the link's place and did not write
    // through it.
    EXPECT_EQ(read_file(elsewhere), format_archive_record(sample));
    loaded = load_archive_record(folder, sample.blob_name);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->etag, newer.etag);

    forget_archive_record(folder, sample.blob_name);
    EXPECT_FALSE(load_archive_record(folder, sample.blob_name));
    // The folder goes with its last record.
    EXPECT_FALSE(fs::exists(folder));
}
