#include "unpack/entry_table.h"

#include "files/file_descriptor.h"
#include "unpack/product.h"

#include "support/checks.h"
#include "support/scoped.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(EntryTable, KeepsTheLastComponentOrTheWholeNameAndWhatEachEntryIs)
{
    scoped_temp_dir tmp;
    const fs::path archive = tmp.path() / "package.zip";
    write_zip(archive, {{"lib/x86/libtool.so", "elf"}, {"docs/", ""}, {"../escaped", "x"}, {"readme", "text"}});
    struct kept_case {
        kept_name_t kept;
        std::vector<std::string> names;
    };
    const kept_case cases[] = {
        {kept_name_t::whole, {"lib/x86/libtool.so", "docs/", "", "readme"}},
        {kept_name_t::last_component, {"libtool.so", "", "", "readme"}},
    };
    for (const auto& c : cases) {
        zip_reader reader(archive_source{archive});
        std::vector<std::string> met;
        const entry_table table = read_entry_table(
            archive_source{archive}, reader, c.kept, {},
            [&](const entry_table&, size_t, const archive_entry&, const std::string& name) { met.push_back(name); });
        ASSERT_EQ(table.size(), 4u);
        std::vector<std::string> names;
        for (size_t i = 0; i < table.size(); ++i)
            names.emplace_back(table.name(i));
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(met, (std::vector<std::string>{"lib/x86/libtool.so", "docs/", "../escaped", "readme"}));
        EXPECT_EQ(table[0].kind(), entry_kind_t::file);
        EXPECT_EQ(table[1].kind(), entry_kind_t::folder);
        EXPECT_EQ(table[2].kind(), entry_kind_t::refused);
        EXPECT_EQ(table[3].uncompressed_size, 4u);
        EXPECT_EQ(table[3].crc, crc32_of("text"));
        EXPECT_EQ(table.shown_name(0), "lib/x86/libtool.so");
        EXPECT_EQ(table.shown_name(2), "../escaped");
        EXPECT_FALSE(table.failure);
    }
}

TEST(EntryTable, KeepsOffsetsAndSizesPastFourGiB)
{
    // The archive 5 GiB into a sparse file: every offset in it is past what
    // 32 bits hold, and one entry declares a size that is too.
    scoped_temp_dir tmp;
    const uint64_t before = uint64_t{5} << 30;
    raw_zip zip;
    zip.zip64 = true;
    zip.entries = {stored_entry("a/first", "first"), stored_entry("b/second", "second")};
    raw_zip_entry claims_too_much = stored_entry("c/huge", "only these bytes");
    claims_too_much.size = uint64_t{6} << 30;
    zip.entries.push_back(claims_too_much);
    const std::string bytes = build_zip(zip);
    const fs::path archive = tmp.path() / "sparse.zip";
    {
        const file_descriptor fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(before)),
                  static_cast<ssize_t>(bytes.size()));
    }
    zip_reader reader(archive_source{archive});
    const entry_table table = read_entry_table(archive_source{archive}, reader, kept_name_t::whole, {});
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].local_header_offset, before);
    EXPECT_GT(table[1].local_header_offset, before);
    EXPECT_EQ(table[0].data_limit, table[1].local_header_offset);
    EXPECT_EQ(table[2].data_limit, reader.directory_start());
    EXPECT_GT(table[2].data_limit, before);
    EXPECT_EQ(table[1].uncompressed_size, 6u);
    EXPECT_EQ(table[2].uncompressed_size, uint64_t{6} << 30);
    EXPECT_EQ(table[2].compressed_size, 16u);

    const fs::path out = tmp.path() / "out";
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Failed to read file c/huge");
    EXPECT_EQ(read_file(out / "a/first"), "first");
    EXPECT_EQ(read_file(out / "b/second"), "second");
}
