#include "unpack/zip_format.h"

#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The last bytes of `archive` that the search for the end record covers.
std::string_view tail_of(const std::string& archive)
{
    const size_t length = std::min(archive.size(), end_search_size);
    return std::string_view(archive).substr(archive.size() - length);
}

std::string le(uint64_t value, int width)
{
    std::string out;
    for (int i = 0; i < width; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

TEST(FindEndRecord, FindsItBehindCommentsOfEveryLength)
{
    struct end_case {
        const char* what;
        raw_zip zip;
    };
    const raw_zip_entry entry = stored_entry("a.txt", "a");
    const end_case cases[] = {
        {"no comment", {{entry}}},
        {"a comment of 65,514 bytes", {{entry}, std::string(65514, 'c')}},
        {"a comment of 65,535 bytes, the longest", {{entry}, std::string(65535, 'c')}},
        {"the longest comment, no entries", {{}, std::string(65535, 'c')}},
        {"no entries, nothing else", {}},
        {"bytes before the archive", {{entry}, "", false, std::string(70000, 'p')}},
        {"ZIP64 records", {{entry}, "note", true}},
    };
    for (const auto& c : cases) {
        const std::string archive = build_zip(c.zip);
        const std::string_view tail = tail_of(archive);
        const auto at = find_end_record(tail);
        ASSERT_TRUE(at.has_value()) << c.what;
        EXPECT_EQ(tail.size() - *at, end_record_size + c.zip.comment.size()) << c.what;
        const auto end = parse_end_record(tail.substr(*at));
        ASSERT_TRUE(end.has_value()) << c.what;
        EXPECT_EQ(end->zip64_needed, c.zip.zip64) << c.what;
        if (!c.zip.zip64) {
            EXPECT_EQ(end->entries, c.zip.entries.size()) << c.what;
        }
    }
}

TEST(FindEndRecord, NothingWithoutAWholeRecord)
{
    const std::string record = build_zip({});  // the end record alone
    const std::pair<std::string, bool> cases[] = {
        {record, true},
        {"", false},
        {record.substr(0, 21), false},            // cut short
        {std::string(100, 'x') + "PK\x05\x06" + std::string(10, '\0'), false},  // a signature too near the end
        {std::string(100, 'x'), false},
    };
    for (const auto& [tail, found] : cases)
        EXPECT_EQ(find_end_record(tail).has_value(), found) << tail.size();
}

TEST(ParseEndRecord, RefusesSplitArchivesAndCountsThatDisagree)
{
    const std::string good = build_zip({{stored_entry("a", "a"), stored_entry("b", "b")}});
    const std::string record = good.substr(good.size() - end_record_size);
    struct record_case {
        const char* what;
        size_t field;  // offset in the record, and the 16-bit value put there
        uint16_t value;
        bool parses;
    };
    const record_case cases[] = {
        {"as written", 10, 2, true},
        {"another disk", 4, 1, false},
        {"the directory on another disk", 6, 1, false},
        {"fewer entries on this disk", 8, 1, false},
        {"a count saturated: see ZIP64", 10, 0xFFFF, true},
    };
    for (const auto& c : cases) {
        std::string bytes = record;
        bytes.replace(c.field, 2, le(c.value, 2));
        const auto end = parse_end_record(bytes);
        EXPECT_EQ(end.has_value(), c.parses) << c.what;
        if (end && c.value != 0xFFFF) {
            EXPECT_EQ(end->entries, 2u) << c.what;
            EXPECT_EQ(end->offset + end->size, good.size() - end_record_size) << c.what;
        }
    }
    EXPECT_FALSE(parse_end_record(record.substr(0, 21)).has_value());
}

TEST(ParseZip64, TheLocatorLeadsToTheRecord)
{
    raw_zip zip{{stored_entry("a", "a"), stored_entry("b", "bb")}, "", true};
    const std::string archive = build_zip(zip);
    const size_t locator = archive.size() - end_record_size - zip64_locator_size;
    const auto stated = parse_zip64_locator(std::string_view(archive).substr(locator));
    ASSERT_TRUE(stated.has_value());
    EXPECT_EQ(*stated, locator - zip64_end_record_size);
    const auto end = parse_zip64_end_record(std::string_view(archive).substr(*stated));
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->entries, 2u);
    EXPECT_EQ(end->offset + end->size, *stated);

    // Not a locator or not a record: the bytes of something else.
    EXPECT_FALSE(parse_zip64_locator(std::string_view(archive).substr(locator + 1)).has_value());
    EXPECT_FALSE(parse_zip64_end_record(std::string_view(archive).substr(locator)).has_value());
    std::string split = archive;
    split.replace(*stated + 16, 4, le(1, 4));  // the record's own disk
    EXPECT_FALSE(parse_zip64_end_record(std::string_view(split).substr(*stated)).has_value());
}

TEST(PrependedBytes, WhereTheDirectoryEndsAgainstWhereItSays)
{
    struct prepended_case {
        uint64_t offset, size, found_at;
        std::optional<uint64_t> prepended;
    };
    const prepended_case cases[] = {
        {100, 50, 150, 0},
        {100, 50, 1150, 1000},
        {100, 50, 149, std::nullopt},  // the directory would end past where it does
        {UINT64_MAX, 2, UINT64_MAX, std::nullopt},
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        directory_end end;
        end.offset = c.offset;
        end.size = c.size;
        EXPECT_EQ(prepended_bytes(end, c.found_at), c.prepended) << c.offset << " " << c.size << " " << c.found_at;
    }
}

TEST(ParseCentralRecord, ReadsEveryFieldAndTheZip64Ones)
{
    raw_zip_entry entry = stored_entry("dir/tool", "#!/bin/sh\n", made_on_unix, unix_attributes(0100755));
    entry.flags = 8;
    for (const bool zip64 : {false, true}) {
        const std::string archive = build_zip({{stored_entry("first", "1"), entry}, "", zip64});
        const std::string_view bytes(archive);
        const size_t first = bytes.find("PK\x01\x02");
        const auto first_length = central_record_length(bytes.substr(first));
        ASSERT_TRUE(first_length.has_value());
        const auto parsed = parse_central_record(bytes.substr(first + *first_length));
        ASSERT_TRUE(parsed.has_value()) << zip64;
        EXPECT_EQ(parsed->name, "dir/tool");
        EXPECT_EQ(parsed->version_made_by, made_on_unix);
        EXPECT_EQ(parsed->flags, 8);
        EXPECT_EQ(parsed->method, 0);
        EXPECT_EQ(parsed->crc, crc32_of("#!/bin/sh\n"));
        EXPECT_EQ(parsed->compressed_size, 10u);
        EXPECT_EQ(parsed->uncompressed_size, 10u);
        EXPECT_EQ(parsed->local_header_offset, local_header_fixed_size + 5 + 1 + (zip64 ? 20 : 0)) << zip64;
        EXPECT_EQ(parsed->external_attributes, unix_attributes(0100755));
        EXPECT_FALSE(parsed->encrypted());
        // Cut anywhere, the record is not read.
        const size_t whole = *central_record_length(bytes.substr(first + *first_length));
        EXPECT_FALSE(parse_central_record(bytes.substr(first + *first_length, whole - 1)).has_value());
    }
}

TEST(ParseCentralRecord, RefusesWhatItCannotHoldWhole)
{
    const std::string archive = build_zip({{stored_entry(std::string("name\0hidden/../x", 16), "x")}, "", true});
    const size_t at = archive.find("PK\x01\x02");
    const std::string record = archive.substr(at, *central_record_length(std::string_view(archive).substr(at)));
    // A name is read up to a NUL, as a C string.
    EXPECT_EQ(parse_central_record(record)->name, "name");

    // The ZIP64 field cut short: the offset it says follows is missing.
    std::string short_extra = record.substr(0, record.size() - 8);
    short_extra.replace(30, 2, le(20, 2));
    short_extra.replace(central_record_fixed_size + 16 + 2, 2, le(16, 2));
    EXPECT_FALSE(parse_central_record(short_extra).has_value());
    EXPECT_TRUE(parse_central_record(record).has_value());
    // Another signature.
    std::string wrong = record;
    wrong[2] = 3;
    EXPECT_FALSE(central_record_length(wrong).has_value());
    EXPECT_FALSE(parse_central_record(wrong).has_value());
}

// As unzip takes it: of version 1, written for this name, and only where
// the name is not flagged UTF-8 already.
TEST(ParseCentralRecord, TakesTheUnicodePathWrittenForItsName)
{
    struct unicode_case {
        const char* what;
        std::string extra;
        uint16_t flags;
        std::string expected;
    };
    const std::string stored = "caf\x82.txt", utf8 = "caf\xc3\xa9.txt";
    const std::string other_field = le(0x5455, 2) + le(5, 2) + std::string(5, 't');
    const unicode_case cases[] = {
        {"written for the name", unicode_path_field(stored, utf8), 0, utf8},
        {"after another field", other_field + unicode_path_field(stored, utf8), 0, utf8},
        {"written for another name", unicode_path_field("cafe.txt", utf8), 0, ""},
        {"of another version", unicode_path_field(stored, utf8, 2), 0, ""},
        {"the name flagged UTF-8", unicode_path_field(stored, utf8), 0x0800, ""},
        {"empty", unicode_path_field(stored, ""), 0, ""},
        {"cut short", unicode_path_field(stored, utf8).substr(0, 6), 0, ""},
        {"none", "", 0, ""},
    };
    for (const auto& c : cases) {
        raw_zip_entry entry = stored_entry(stored, "x");
        entry.extra = c.extra;
        entry.flags = c.flags;
        const std::string archive = build_zip({{entry}});
        const size_t at = archive.find("PK\x01\x02");
        const auto parsed = parse_central_record(std::string_view(archive).substr(at));
        ASSERT_TRUE(parsed.has_value()) << c.what;
        EXPECT_EQ(parsed->name, stored) << c.what;
        EXPECT_EQ(parsed->unicode_name, c.expected) << c.what;
    }
}

TEST(LocalDataOffset, PastTheHeaderItsNameAndExtraField)
{
    const std::string plain = build_zip({{stored_entry("abc", "x")}});
    EXPECT_EQ(local_data_offset(plain), local_header_fixed_size + 3);
    const std::string zip64 = build_zip({{stored_entry("abc", "x")}, "", true});
    EXPECT_EQ(local_data_offset(zip64), local_header_fixed_size + 3 + 20);
    EXPECT_FALSE(local_data_offset(plain.substr(1)).has_value());
    EXPECT_FALSE(local_data_offset(plain.substr(0, 29)).has_value());
}
