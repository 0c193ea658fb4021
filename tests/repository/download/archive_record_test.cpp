#include "repository/download/archive_record.h"

#include "support/checks.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const archive_record_t sample{"cvn sdk/1.0 deb amd64.zip", 4430684, "\"0x8DD1E2F3A4B5C6D\"",
                              "0123456789abcdef0123456789abcdef"};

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

    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        return text.replace(text.find(from), from.size(), to);
    };
    const std::pair<const char*, std::string> broken[] = {
        {"empty", ""},
        {"another version", replaced("archive 1", "archive 2")},
        {"another package", replaced("amd64.zip", "arm64.zip")},
        {"cut short", good.substr(0, good.size() - 1)},
        {"one line missing", replaced("size 4430684\n", "")},
        {"a line more", good + "extra\n"},
        {"no ETag", replaced("etag %220x8DD1E2F3A4B5C6D%22", "etag ")},
        {"a size that is no number", replaced("size 4430684", "size 44x")},
        {"a digest too short", replaced("0123456789abcdef\n", "0123456789abcde\n")},
        {"a digest in capitals", replaced("abcdef\n", "ABCDEF\n")},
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
    write_file(elsewhere, format_archive_record(sample));
    fs::remove(record);
    fs::create_symlink(elsewhere, record);
    EXPECT_FALSE(load_archive_record(folder, sample.blob_name));
    archive_record_t newer = sample;
    newer.etag = "\"0x8DD1E2F3A4B5C7E\"";
    save_archive_record(folder, newer);
    EXPECT_EQ(read_file(elsewhere), format_archive_record(sample));
    loaded = load_archive_record(folder, sample.blob_name);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->etag, newer.etag);

    forget_archive_record(folder, sample.blob_name);
    EXPECT_FALSE(load_archive_record(folder, sample.blob_name));
    EXPECT_FALSE(fs::exists(folder));
}
