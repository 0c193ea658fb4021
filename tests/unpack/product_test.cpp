/*
 * Builds ZIP archives in a temporary folder, unpacks them, and compares the files, the returned
 * list and the failure text with what is expected. product_unzip makes a tree of folders, while
 * unpack_flat puts files down under their last name alone. raw_entry takes the stored bytes and
 * the content separately, so an entry's data can disagree with its recorded size and CRC-32. For
 * archives still arriving, bytes are written into a file full of 'Z' while another thread unpacks
 * it, and an arriving_file tells the reader which ranges are in. Entries are handled by several
 * threads, yet archive order decides what is listed and which failure is reported.
 */
#include "unpack/product.h"

#include "files/arriving_file.h"
#include "files/file_descriptor.h"
#include "unpack/zip_reader.h"

#include "support/checks.h"
#include "support/scoped.h"
#include "support/unzip_fixtures.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> strings_of(const std::vector<fs::path>& paths)
{
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.string());
    return out;
}

}  // namespace

// Gives each test its own folder with a path for the archive and one for the destination. tmp has
// to be declared first, as the other two are built from it. Neither path exists at the start, so a
// test can tell whether unpacking created `out`.
class ProductUnzip : public testing::Test {
protected:
    scoped_temp_dir tmp;
    fs::path archive = tmp.path() / "package.zip";
    fs::path out = tmp.path() / "out";
};

TEST_F(ProductUnzip, ExtractsEveryMethodInCentralDirectoryOrder)
{
    // One repeated letter packs down to almost nothing and random bytes hardly at all, so the
    // decoders meet long matches as well as plain literals, and both in one entry where the two
    // are joined.
    const std::string text(300000, 'q');
    const std::string noise = random_bytes(50000, 1);
    write_zip(archive, {
                           {"stored.bin", noise, zip_method_t::stored},
                           {"deflated.txt", text, zip_method_t::deflated},
                           {"bzip2.txt", text + noise, zip_method_t::bzip2},
                           {"deflate64.bin", noise + noise + text, zip_method_t::deflate64},
                           {"empty", "", zip_method_t::deflated},
                           {"empty.bz2entry", "", zip_method_t::bzip2},
                           {"empty.d64", "", zip_method_t::deflate64},
                       });
    const auto written = product_unzip(archive, out);
    const std::string base = out.string() + "/";
    EXPECT_EQ(strings_of(written),
              (std::vector<std::string>{base + "stored.bin", base + "deflated.txt", base + "bzip2.txt",
                                        base + "deflate64.bin", base + "empty", base + "empty.bz2entry",
                                        base + "empty.d64"}));
    // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both contents on a
    // mismatch.
    EXPECT_TRUE(read_file(out / "stored.bin") == noise);
    EXPECT_TRUE(read_file(out / "deflated.txt") == text);
    EXPECT_TRUE(read_file(out / "bzip2.txt") == text + noise);
    EXPECT_TRUE(read_file(out / "deflate64.bin") == noise + noise + text);
    EXPECT_EQ(fs::file_size(out / "empty"), 0u);
    EXPECT_EQ(fs::file_size(out / "empty.bz2entry"), 0u);
    EXPECT_EQ(fs::file_size(out / "empty.d64"), 0u);
}

TEST_F(ProductUnzip, CreatesFoldersAndSkipsDirectoryEntries)
{
    // "d/./" names the same folder as "d/", so the tree shows it once. Folders are made but not
    // listed, and e.txt shows that unpacking goes on after them.
    write_zip(archive, {{"a/b/c.deb", "deep"}, {"d/", ""}, {"d/./", ""}, {"e.txt", "after"}});
    const auto written = product_unzip(archive, out.string() + "/");  // a trailing separator is not doubled
    EXPECT_EQ(strings_of(written), (std::vector<std::string>{out.string() + "/a/b/c.deb", out.string() + "/e.txt"}));
    EXPECT_EQ(tree_of(out), (std::vector<std::string>{"a/", "a/b/", "a/b/c.deb", "d/", "e.txt"}));
    EXPECT_EQ(read_file(out / "a/b/c.deb"), "deep");
}

TEST_F(ProductUnzip, AnEmptyArchiveWritesNothing)
{
    write_zip(archive, {});
    EXPECT_TRUE(product_unzip(archive, out).empty());
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ProductUnzip, KeepsAFileAlreadyThereAndStillChecksTheEntry)
{
    write_zip(archive, {{"x.txt", "new"}, {"y.txt", "y"}});
    fs::create_directories(out);
    // One byte longer than the "new" in the archive, so writing over it without truncating would
    // show as well, as "new;".
    write_file(out / "x.txt", "old;");
    EXPECT_EQ(strings_of(product_unzip(archive, out)), (std::vector<std::string>{out.string() + "/y.txt"}));
    EXPECT_EQ(read_file(out / "x.txt"), "old;");

    // The data are "new" but the recorded CRC-32 is that of "NEW". The entry has to be read and
    // checked although its file is already there and stays as it is.
    write_zip(archive, {raw_entry("x.txt", 0, "new", "NEW")});
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Failed to read file x.txt");
    EXPECT_EQ(read_file(out / "x.txt"), "old;");
}

TEST_F(ProductUnzip, ReadsEntryNamesLongerThanTheNameBuffer)
{
    // A ".." past the 4096th byte is still seen: the whole name is read.
    std::string name;
    // Folders of 101 bytes: 41 make 4141, so a 42nd is added and the ".." steps begin at byte
    // 4242. A name cut at 4096 bytes would hold none of them and look harmless.
    while (name.size() < 4200)
        name += std::string(100, 'n') + "/";
    name += "../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../../escaped";
    write_zip(archive, {{name, "x"}});
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Refusing archive entry outside the destination: " + name);
    EXPECT_FALSE(fs::exists(out));

    // Harmless names at and past the buffer size: no path that long can be
    // created here, so they fail cleanly on the output file.
    for (size_t length : {4095u, 4096u, 4097u, 9000u}) {
        std::string long_name;
        // Parts of 100 letters are short enough for a file name, so it is the length of the whole
        // path that fails. For 4095, 40 folders make 4040 bytes and 55 letters fill up the rest.
        while (long_name.size() + 101 <= length)
            long_name += std::string(100, 'n') + "/";
        long_name += std::string(length - long_name.size(), 'f');
        write_zip(archive, {{long_name, "long"}});
        EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Unable to open destination file " + out.string());
    }

    // Up to where the file system allows, a long name is extracted whole.
    std::string fitting;
    // 18 folders of 201 bytes and "file" make 3622 bytes, which leaves over 400 for the
    // destination's own path below the 4096 that Linux allows.
    while (fitting.size() < 3500)
        fitting += std::string(200, 'k') + "/";
    fitting += "file";
    write_zip(archive, {{fitting, "fits"}});
    const auto written = product_unzip(archive, out);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(read_file(written[0]), "fits");
}

struct failure_case {
    const char* what;
    std::vector<zip_entry> entries;
    std::string message;  // the archive path replaces %A
    // Relative to the destination's parent, so an empty list means that not even `out` was made.
    std::vector<std::string> left_behind;
    // A case that leaves this out has it empty, and the test then expects no such line.
    std::string why;  // the line after the message
};

// GoogleTest finds this by the argument's type and uses it to name the case in messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.what;
}

class ProductUnzipFailure : public testing::TestWithParam<failure_case> {};

TEST_P(ProductUnzipFailure, ReportsAndStaysInside)
{
    const auto& c = GetParam();
    scoped_temp_dir tmp;
    const fs::path archive = tmp.path() / "package.zip";
    // One level further down than in the fixture: an entry that climbs one step out of the
    // destination would land in scratch, where the test lists everything.
    const fs::path out = tmp.path() / "scratch" / "out";
    write_zip(archive, c.entries);
    const failure_told failure = failure_and_why([&] { product_unzip(archive, out); });
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.why, c.why);
    // Nothing lands beside the destination, only what came before the failure inside it.
    EXPECT_EQ(tree_of(tmp.path() / "scratch"), c.left_behind);
    // Where the entry with an absolute name would go if that name were used as it stands; tree_of
    // does not look there.
    EXPECT_FALSE(fs::exists("/tmp/velkin-escape-probe"));
}

// Stands above the suites that use it, as objects at namespace scope in one file are initialised
// in the order they are written.
const std::string hello = "hello, world\n";

// Deflate64 streams of `symbols` in one fixed block; `cut` bytes left off.
std::string deflate64_of(const std::vector<d64_symbol>& symbols, size_t cut = 0)
{
    deflate64_writer writer;
    writer.block(d64_block_t::fixed, symbols, true);
    const std::string stream = writer.finish();
    return stream.substr(0, stream.size() - cut);
}

// A fixed block whose first code is 286, which no data may use.
std::string deflate64_with_code_286()
{
    // The bit for the last block, then block type 1 in two bits, which means the fixed codes. In
    // these, symbols 280 to 287 have the 8-bit codes from 0xc0 up, so 286 is 0xc0 + 6.
    deflate64_writer writer;
    writer.bits(1, 1);
    writer.bits(1, 2);
    writer.code(0xc0 + 6, 8);
    return writer.finish();
}

std::string deflate64_text(const std::string& text)
{
    // A dynamic block carries its own code tables at the front, so cutting or decoding this stream
    // involves those too.
    return deflate64_compress(text, {d64_block_t::dynamic}).stream;
}

const std::string not_read = ", which velkin does not read";

// What is left behind tells how far an entry got. A refused name creates nothing, an encrypted
// entry or unread method leaves `out` without the file, and wrong data leave the file, which is
// made before they are decoded. The aes entry has the encryption flag as well as method 99, and
// the flag is what gets reported. In deflate64_distance_past_the_start a match of 40000 bytes goes
// 2 back when one byte is out. In deflate64_longer_than_declared one byte and a match of 65538
// follow a record that says 13.
INSTANTIATE_TEST_SUITE_P(
    Archives, ProductUnzipFailure,
    testing::Values(
        failure_case{"parent_step", {{"ok.txt", "ok"}, {"../escaped.txt", "x"}},
                     "Refusing archive entry outside the destination: ../escaped.txt", {"out/", "out/ok.txt"}},
        failure_case{"deep_parent_step", {{"a/../../escaped.txt", "x"}},
                     "Refusing archive entry outside the destination: a/../../escaped.txt", {}},
        failure_case{"absolute", {{"/tmp/velkin-escape-probe", "x"}},
                     "Refusing archive entry outside the destination: /tmp/velkin-escape-probe", {}},
        failure_case{"encrypted", {raw_entry("secret.txt", 0, hello, hello, 1)}, "Unable to open file secret.txt", {"out/"},
                     "secret.txt is encrypted, and velkin does not read encrypted entries"},
        failure_case{"lzma", {raw_entry("x.lzma", 14, "\x09\x14\x05\x00", hello)}, "Unable to open file x.lzma", {"out/"},
                     "x.lzma is compressed with method 14 (LZMA)" + not_read},
        failure_case{"zstd", {raw_entry("x.zst", 93, "\x28\xb5\x2f\xfd", hello)}, "Unable to open file x.zst", {"out/"},
                     "x.zst is compressed with method 93 (zstd)" + not_read},
        failure_case{"aes", {raw_entry("x.aes", 99, hello, hello, 1)}, "Unable to open file x.aes", {"out/"},
                     "x.aes is encrypted, and velkin does not read encrypted entries"},
        failure_case{"shrink", {raw_entry("x.shr", 1, hello, hello)}, "Unable to open file x.shr", {"out/"},
                     "x.shr is compressed with method 1 (shrink)" + not_read},
        failure_case{"deflate64_distance_past_the_start",
                     {raw_entry("far.d64", 9, deflate64_of({d64_literal('a'), d64_match(40000, 2)}), "a" + std::string(40000, 'a'))},
                     "Failed to read file far.d64", {"out/", "out/far.d64"}},
        failure_case{"deflate64_invalid_code",
                     {raw_entry("code.d64", 9, deflate64_with_code_286(), "x")},
                     "Failed to read file code.d64", {"out/", "out/code.d64"}},
        failure_case{"deflate64_cut_short",
                     {raw_entry("short.d64", 9, deflate64_text(std::string(100000, 'x') + hello).substr(0, 20),
                                std::string(100000, 'x') + hello)},
                     "Failed to read file short.d64", {"out/", "out/short.d64"}},
        failure_case{"deflate64_crc_mismatch", {raw_entry("crc.d64", 9, deflate64_text(hello), "HELLO, WORLD\n")},
                     "Failed to read file crc.d64", {"out/", "out/crc.d64"}},
        failure_case{"deflate64_longer_than_declared",
                     {raw_entry("long.d64", 9, deflate64_of({d64_literal('a'), d64_match(65538, 1)}), hello)},
                     "Failed to read file long.d64", {"out/", "out/long.d64"}},
        failure_case{"corrupt_deflate", {raw_entry("bad.txt", 8, "\xff\xff\xff\xff garbage", hello)},
                     "Failed to read file bad.txt", {"out/", "out/bad.txt"}},
        failure_case{"deflate_crc_mismatch", {raw_entry("crc.txt", 8, deflate_raw(hello), "HELLO, WORLD\n")},
                     "Failed to read file crc.txt", {"out/", "out/crc.txt"}},
        failure_case{"stored_crc_mismatch", {raw_entry("crc.bin", 0, hello, "jello, world\n")},
                     "Failed to read file crc.bin", {"out/", "out/crc.bin"}},
        failure_case{"bzip2_crc_mismatch", {raw_entry("crc.bz", 12, bzip2_compress(hello), "jello, world\n")},
                     "Failed to read file crc.bz", {"out/", "out/crc.bz"}},
        failure_case{"bzip2_garbage", {raw_entry("bad.bz", 12, "BZh91AY&SYgarbage-garbage-garbage", hello)},
                     "Failed to read file bad.bz", {"out/", "out/bad.bz"}},
        failure_case{"bzip2_cut_short",
                     {raw_entry("short.bz", 12, bzip2_compress(std::string(5000, 'x')).substr(0, 30), std::string(5000, 'x'))},
                     "Failed to read file short.bz", {"out/", "out/short.bz"}},
        failure_case{"size_mismatch", {raw_entry("size.txt", 0, hello.substr(0, 5), hello)},
                     "Failed to read file size.txt", {"out/", "out/size.txt"}}),
    [](const testing::TestParamInfo<failure_case>& info) { return std::string(info.param.what); });

TEST_F(ProductUnzip, StopsAnEntryThatOutgrowsItsDeclaredSize)
{
    // Each entry's data decodes to far more than the 10 or 20000 bytes its
    // central directory record declares; 8192 is one copy buffer.
    const std::string declared = "0123456789";
    // What the bombs really begin with. For the entries declared with it, the first 20000 bytes
    // agree with the record in size and CRC-32, so nothing but the surplus gives them away.
    const std::string zeros(20000, '\0');
    const std::string bzip2_bomb = bzip2_compress(std::string(64 << 20, '\0'));  // 79 bytes
    struct {
        const char* what;
        zip_entry entry;
        uint64_t declared_size;
    } cases[] = {
        {"bzip2", raw_entry("bomb.bin", 12, bzip2_bomb, declared), 10},
        {"bzip2_matching_start", raw_entry("bomb.bin", 12, bzip2_bomb, zeros), 20000},
        {"deflated", raw_entry("bomb.bin", 8, deflate_raw(std::string(16 << 20, '\0')), declared), 10},
        {"deflate64", raw_entry("bomb.bin", 9, deflate64_text(std::string(16 << 20, '\0')), declared), 10},
        {"deflate64_matching_start", raw_entry("bomb.bin", 9, deflate64_text(std::string(16 << 20, '\0')), zeros), 20000},
        {"stored", raw_entry("bomb.bin", 0, std::string(1 << 20, '\0'), declared), 10},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        write_zip(archive, {{"before.txt", "kept"}, c.entry});
        // The sum goes by the records and decodes nothing: 4 bytes for "kept" plus the 10 or 20000
        // declared, however many megabytes the data would make.
        EXPECT_EQ(unpacked_size(archive_source{archive}), 4 + c.declared_size) << c.what;
        EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Failed to read file bomb.bin") << c.what;
        EXPECT_EQ(read_file(out / "before.txt"), "kept") << c.what;
        // The file may run over by one buffer before the surplus is noticed: for the 10 declared
        // bytes that is 8202 at most, where the first bomb would make 64 MiB.
        EXPECT_LE(fs::file_size(out / "bomb.bin"), c.declared_size + 8192) << c.what;
    }
}

TEST_F(ProductUnzip, UnpackedSizeAddsUpTheDeclaredFileSizes)
{
    write_zip(archive, {
                           {"stored.bin", std::string(1000, 's'), zip_method_t::stored},
                           {"deflated.txt", std::string(300000, 'q'), zip_method_t::deflated},
                           {"d/", "", zip_method_t::stored},
                           {"d/./", "folders write nothing", zip_method_t::stored},
                           {"d/bzip2.txt", std::string(70000, 'b'), zip_method_t::bzip2},
                           {"empty", ""},
                       });
    // The 21 bytes stored under "d/./" are not in the sum, as a name that ends in a slash is a
    // folder whatever data it carries.
    EXPECT_EQ(unpacked_size(archive_source{archive}), 1000u + 300000u + 70000u);

    write_zip(archive, {});
    EXPECT_EQ(unpacked_size(archive_source{archive}), 0u);
    write_zip(archive, {{"d/", ""}});
    EXPECT_EQ(unpacked_size(archive_source{archive}), 0u);
}

TEST_F(ProductUnzip, UnpackedSizeReportsMissingAndForeignFiles)
{
    // The fixture creates the folder but no archive, so the path leads nowhere until the next line
    // writes a file there.
    EXPECT_EQ(failure_of([&] { unpacked_size(archive_source{archive}); }), "Unable to find file " + archive.string());
    write_file(archive, "this is a text file, not an archive\n");
    EXPECT_EQ(failure_of([&] { unpacked_size(archive_source{archive}); }), "Unable to open ZIP archive " + archive.string());
}

TEST_F(ProductUnzip, ReportsMissingAndForeignFiles)
{
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Unable to find file " + archive.string());
    write_file(archive, "this is a text file, not an archive\n");
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Unable to open ZIP archive " + archive.string());
}

TEST_F(ProductUnzip, ATruncatedArchiveIsRefused)
{
    write_zip(archive, {{"a.txt", random_bytes(20000, 2)}, {"b.txt", random_bytes(20000, 3)}});
    const std::string whole = read_file(archive);
    // Ten bytes less cuts into the end record, which is 22 bytes long without a comment. Half the
    // size loses the whole central directory, as nearly all of the archive is entry data. Thirty
    // bytes are just the fixed part of the first local header. Which message comes is left open;
    // there has to be one.
    for (size_t keep : {whole.size() - 10, whole.size() / 2, size_t{30}}) {
        write_file(archive, whole.substr(0, keep));
        const std::string message = failure_of([&] { product_unzip(archive, out); });
        EXPECT_NE(message, "(no failure)") << "kept " << keep << " bytes";
    }
}

TEST_F(ProductUnzip, ADestinationBelowAFileCannotBeOpened)
{
    write_zip(archive, {{"x.txt", "x"}});
    write_file(tmp.path() / "plain", "a file, not a folder");
    const fs::path dest = tmp.path() / "plain" / "out";
    // The message names the destination folder, not the entry that was to go into it.
    EXPECT_EQ(failure_of([&] { product_unzip(archive, dest); }), "Unable to open destination file " + dest.string());
}

TEST_F(ProductUnzip, AFullDiskFailsTheExtraction)
{
    write_zip(archive, {{"full", random_bytes(3 << 20), zip_method_t::stored}});
    // The archive lies outside this mount, so the 3 MiB entry alone meets the 1 MiB limit.
    // Mounting takes rights that a test run may not have, hence the skip below.
    scoped_tmpfs small(out, "size=1m");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const failure_told failure = failure_and_why([&] { product_unzip(archive, out); });
    EXPECT_EQ(failure.message, "Failed to write file " + out.string() + "/full");
    EXPECT_EQ(failure.why, "No space left on device");
}

TEST_F(ProductUnzip, ManyTinyEntries)
{
    std::vector<zip_entry> entries;
    std::vector<std::string> expected;
    for (int i = 0; i < 10000; ++i) {
        // The numbers are not padded, so sorting by name would put f/10 before f/2 and a list in
        // that order would not match.
        entries.push_back({"f/" + std::to_string(i), std::to_string(i), zip_method_t::stored});
        expected.push_back(out.string() + "/f/" + std::to_string(i));
    }
    write_zip(archive, entries);
    const auto written = product_unzip(archive, out);
    EXPECT_EQ(strings_of(written), expected);  // central-directory order, whichever thread was first
    EXPECT_EQ(read_file(written[9999]), "9999");
}

// Each thread makes its files in small folders of its own, one after
// another; where a later one cannot be made (a file stands under its
// number here) it goes on in the last. The list says where each file stands.
TEST_F(ProductUnzip, FlatInFoldersPerThreadListsWhereEachFileStands)
{
    std::vector<zip_entry> entries;
    // The archive spreads the files over seven folders, which flat unpacking drops. The number in
    // each name keeps them apart once they share a folder.
    for (int i = 0; i < 1000; ++i)
        entries.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i), zip_method_t::stored});
    write_zip(archive, entries);
    fs::create_directories(out);
    for (int number = 8; number < 40; ++number)
        write_file(out / std::to_string(number), "in the way");
    const flat_unpacked unpacked = unpack_flat(archive_source{archive}, out, out, {}, {}, false, true);
    std::vector<std::string> listed(unpacked.names.begin(), unpacked.names.end());
    ASSERT_EQ(listed.size(), entries.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::string name = "f" + std::to_string(i);
        // The part before the slash depends on the thread that wrote the file, so just the rest is
        // compared with the entry at the same place. A name without a slash is compared whole:
        // find gives npos, and npos + 1 is 0.
        ASSERT_EQ(listed[i].substr(listed[i].find('/') + 1), name) << listed[i];  // archive order
        EXPECT_EQ(read_file(out / listed[i]), std::to_string(i)) << listed[i];
    }
    for (int number = 8; number < 40; ++number)
        EXPECT_EQ(read_file(out / std::to_string(number)), "in the way");
}

TEST_F(ProductUnzip, StopsAtOnceAndWithinALargeEntry)
{
    // The large entry has to take far longer to write than the stop takes to be noticed; a small
    // one could be complete before the question is asked again.
    write_zip(archive, {{"first.txt", "first"}, {"big.bin", std::string(128 << 20, '\0')}, {"last.txt", "last"}});
    // Before anything is written.
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out, [] { return true; }); }), "Interrupted");
    EXPECT_FALSE(fs::exists(out));
    // Once the large entry has its first bytes on disk.
    const auto big_begun = [&] {
        std::error_code ec;
        // The stop is asked before big.bin exists, so it must not throw. On an error file_size
        // returns the largest value, which is above 0 too, so ec decides; it is read second
        // because the call sets it.
        return fs::file_size(out / "big.bin", ec) > 0 && !ec;
    };
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out, big_begun); }), "Interrupted");
    // The begun file stays on disk, but short of its 128 MiB: the stop took hold within the entry
    // and not after it.
    EXPECT_LT(fs::file_size(out / "big.bin"), 128u << 20);
}

TEST_F(ProductUnzip, TheFirstEntryOfAPathKeepsIt)
{
    struct same_path_case {
        const char* what;
        std::vector<zip_entry> entries;
        std::vector<std::string> listed;  // below `out`
        std::string kept;                 // what out/<listed[0]> holds
    };
    const std::string big = random_bytes(6 << 20, 5);
    // "a//x" and "./a/x" lead to the same file as "a/x" once empty and "." parts are dropped.
    // Whether two entries clash is thus a matter of the path they lead to, not of their spelling,
    // and the list shows the path once.
    const same_path_case cases[] = {
        {"same name twice", {{"dup.txt", "first"}, {"dup.txt", "second"}}, {"dup.txt"}, "first"},
        {"written three ways", {{"a/x", "first"}, {"a//x", "second"}, {"./a/x", "third"}}, {"a/x"}, "first"},
        // The second, small one is done long before the first: it still loses.
        {"a large first", {{"dup.bin", big, zip_method_t::stored}, {"dup.bin", "small"}}, {"dup.bin"}, big},
        {"a bzip2 first", {{"d/x", "bzip2 first", zip_method_t::bzip2}, {"d/x", "stored", zip_method_t::stored}}, {"d/x"},
         "bzip2 first"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        write_zip(archive, c.entries);
        std::vector<std::string> listed;
        for (const auto& name : c.listed)
            listed.push_back(out.string() + "/" + name);
        EXPECT_EQ(strings_of(product_unzip(archive, out)), listed) << c.what;
        EXPECT_TRUE(read_file(out / c.listed[0]) == c.kept) << c.what;  // never joined
    }
}

TEST_F(ProductUnzip, UnwantedEntriesAreCheckedAndNotWritten)
{
    write_zip(archive, {{"keep/a", "a"}, {"skip/b", "b"}, {"keep/a", "a again"}, {"c/", ""}, {"skip/d", "d"}, {"e", "e"}});
    std::vector<std::string> asked;
    // Fills `asked` without a lock, which relies on being called by one thread at a time; the
    // order checked below needs that as well.
    const auto wanted = [&](const std::string& name) {
        asked.push_back(name);
        return name.rfind("skip/", 0) != 0;
    };
    EXPECT_EQ(strings_of(product_unzip(archive, out, {}, wanted)),
              (std::vector<std::string>{out.string() + "/keep/a", out.string() + "/e"}));
    // Asked in archive order, once per path, never for folders.
    EXPECT_EQ(asked, (std::vector<std::string>{"keep/a", "skip/b", "skip/d", "e"}));
    // There is no skip/ here: an entry that is not wanted does not get its folder made either.
    EXPECT_EQ(tree_of(out), (std::vector<std::string>{"c/", "e", "keep/", "keep/a"}));

    fs::remove_all(out);
    // The data are "b" while the recorded CRC-32 is that of "B". Declining an entry saves the
    // writing, not the check, so the archive still fails.
    write_zip(archive, {{"keep/a", "a"}, raw_entry("skip/b", 0, "b", "B")});
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out, {}, wanted); }), "Failed to read file skip/b");
}

TEST_F(ProductUnzip, AFileAndAFolderOfOnePathFailAsOnDisk)
{
    struct path_clash_case {
        const char* what;
        std::vector<zip_entry> entries;
        bool fails;  // with "Unable to open destination file <out>"
    };
    // The order of the two entries matters. A file fails when a folder has its name or when a file
    // stands where it needs a folder. A folder entry that finds a file under its name is passed
    // over, and "c" after it is still unpacked.
    const path_clash_case cases[] = {
        {"a file, then a file below it", {{"a", "file"}, {"a/b", "x"}}, true},
        {"a file below, then a file above", {{"a/b", "x"}, {"a", "file"}}, true},
        {"a folder entry, then a file of its name", {{"a/", ""}, {"a", "file"}}, true},
        {"a file, then a folder entry of its name", {{"a", "file"}, {"a/", ""}, {"c", "ok"}}, false},
    };
    for (const auto& c : cases) {
        // The cases share the names "a" and "a/b", so what one leaves behind would decide the
        // outcome of the next.
        fs::remove_all(out);
        write_zip(archive, c.entries);
        EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }),
                  c.fails ? "Unable to open destination file " + out.string() : "(no failure)")
            << c.what;
    }
}

struct order_case {
    const char* what;
    std::vector<zip_entry> entries;
    std::string message;
};

void PrintTo(const order_case& c, std::ostream* out)
{
    *out << c.what;
}

class ProductUnzipFailureOrder : public testing::TestWithParam<order_case> {};

// Threads finish in any order; the failure reported is still the first one
// in the archive, as when entries are unpacked one after the other.
TEST_P(ProductUnzipFailureOrder, ReportsTheFirstInArchiveOrder)
{
    const auto& c = GetParam();
    scoped_temp_dir tmp;
    write_zip(tmp.path() / "package.zip", c.entries);
    // Which thread finishes first can change from one round to the next; the message must not.
    for (int round = 0; round < 3; ++round) {
        // Files left from the round before would be kept instead of written, which would change
        // how long each entry takes.
        fs::remove_all(tmp.path() / "out");
        EXPECT_EQ(failure_of([&] { product_unzip(tmp.path() / "package.zip", tmp.path() / "out"); }), c.message)
            << "round " << round;
    }
}

// Makes 60 entries of one byte, t0 to t59. Those numbered in `bad` store "x" under the CRC-32 of
// "y": the size is right, so they fail on the checksum.
std::vector<zip_entry> tiny_entries_with_bad(std::vector<int> bad)
{
    std::vector<zip_entry> entries;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "t" + std::to_string(i);
        const bool broken = std::find(bad.begin(), bad.end(), i) != bad.end();
        entries.push_back(broken ? raw_entry(name, 0, "x", "y") : zip_entry{name, "x", zip_method_t::stored});
    }
    return entries;
}

// Entries read whole before their CRC-32 or size is known to be wrong.
const std::string slow = random_bytes(4 << 20, 9);
// Differs from `slow` in the lowest bit of its first byte, so the size is the same and the CRC-32
// is not. The mismatch can show only after all 4 MiB have been read. `slow` has to be defined
// above, as this is built from it.
const std::string slow_flipped = std::string(slow).replace(0, 1, 1, static_cast<char>(slow[0] ^ 1));

// The slow cases put an entry that takes long to fail before one that fails at once: 4 MiB must be
// read to find slow-crc.bin wrong, three bytes for quick-size.txt. The quick failure has to be
// held back until the entries before it are settled. That goes for refused names and unknown
// methods too, though these need no data to be found out. With 41 and 47 both bad among the tiny
// ones, t41 is reported.
INSTANTIATE_TEST_SUITE_P(
    Archives, ProductUnzipFailureOrder,
    testing::Values(
        order_case{"slow_crc_then_quick_size",
                   {{"good.bin", slow, zip_method_t::stored},
                    raw_entry("slow-crc.bin", 0, slow, slow_flipped),
                    raw_entry("quick-size.txt", 0, "abc", "abcdef")},
                   "Failed to read file slow-crc.bin"},
        order_case{"slow_short_then_quick_crc",
                   {raw_entry("slow-short.bin", 0, slow, slow + "more"), raw_entry("quick-crc.txt", 0, "abc", "abd")},
                   "Failed to read file slow-short.bin"},
        order_case{"slow_crc_then_refused_name",
                   {raw_entry("slow-crc.bin", 0, slow, slow_flipped), {"../x", "x"}},
                   "Failed to read file slow-crc.bin"},
        order_case{"refused_name_then_bad_crc", {{"../x", "x"}, raw_entry("crc.txt", 0, "abc", "abd")},
                   "Refusing archive entry outside the destination: ../x"},
        order_case{"slow_bzip2_then_unknown_method",
                   {raw_entry("slow.bz", 12, bzip2_compress(slow.substr(0, 300000)), slow_flipped.substr(0, 300000)), raw_entry("x.lzma", 14, "\x09\x14", "x")},
                   "Failed to read file slow.bz"},
        order_case{"many_tiny_two_bad", tiny_entries_with_bad({41, 47}), "Failed to read file t41"},
        order_case{"many_tiny_first_bad", tiny_entries_with_bad({0, 59}), "Failed to read file t0"}),
    [](const testing::TestParamInfo<order_case>& info) { return std::string(info.param.what); });

namespace {

// A download's file of the archive's size that holds other bytes until
// the archive's land, opened for writing them.
file_descriptor part_holding_other_bytes(const fs::path& part, size_t size)
{
    write_file(part, std::string(size, 'Z'));  // what a reader running ahead would see
    // Opened for reading as well as writing, because the tests hand this same descriptor to the
    // unpacking while they write through it.
    return file_descriptor(::open(part.c_str(), O_RDWR | O_CLOEXEC));
}

// The archive's bytes written into `part` (first filled with other bytes)
// piece by piece in a shuffled order, each told to `arriving` once written.
void land_in_shuffled_pieces(const std::string& bytes, int fd, arriving_file& arriving, size_t piece, size_t pieces_to_land)
{
    // Rounded up so that a shorter last piece counts: 20000 bytes in pieces of 7001 give 2 whole
    // ones and a third of 5998.
    std::vector<size_t> order(bytes.size() / piece + (bytes.size() % piece != 0 ? 1 : 0));
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // A fixed seed, so a failure comes back with the same order of pieces on the next run.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<byte_range> landed;
    for (size_t i = 0; i < std::min(pieces_to_land, order.size()); ++i) {
        const size_t start = order[i] * piece;
        const size_t length = std::min(piece, bytes.size() - start);
        // The bytes are written before landed() names their range. The other way round, the reader
        // could take the 'Z' filling for the archive's data.
        ASSERT_EQ(::pwrite(fd, bytes.data() + start, length, static_cast<off_t>(start)), static_cast<ssize_t>(length));
        landed.emplace_back(start, start + length);
        // Each call passes the ranges of all pieces so far, in the order they landed and without
        // joining neighbours.
        arriving.landed(bytes.size(), landed);
        // Gives the unpacking time to run between two pieces, so that it meets the file in many
        // half-filled states.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

}  // namespace

TEST_F(ProductUnzip, ReadsOnlyWhatHasLandedOfAnArrivingArchive)
{
    const std::string noise = random_bytes(400000, 3);
    write_zip(archive, {{"a/stored.bin", noise, zip_method_t::stored},
                        {"b/deflated.txt", std::string(500000, 'd') + noise, zip_method_t::deflated},
                        {"c/bzip2.txt", noise + "tail", zip_method_t::bzip2},
                        {"d/small", "small"},
                        {"e/deflate64.bin", noise + noise + "d64", zip_method_t::deflate64}});
    const std::string bytes = read_file(archive);
    const fs::path part = tmp.path() / "package.part";
    const file_descriptor fd = part_holding_other_bytes(part, bytes.size());
    ASSERT_GE(fd.get(), 0);

    arriving_file arriving;
    // SIZE_MAX is cut down to the number of pieces there are, so the whole archive lands. The odd
    // piece size puts the edges in the middle of headers and data alike.
    std::thread writer([&] { land_in_shuffled_pieces(bytes, fd.get(), arriving, 7001, SIZE_MAX); });
    std::vector<fs::path> written;
    const std::string failure =
        failure_of([&] { written = product_unzip(archive_source{part, fd.get(), &arriving}, out, {}, {}); });
    // failure_of has caught whatever was thrown, so the join is reached either way; a std::thread
    // destroyed before its join would end the program. The descriptor and `arriving` must outlive
    // the writer as well.
    writer.join();
    EXPECT_EQ(failure, "(no failure)");
    EXPECT_EQ(written.size(), 5u);
    EXPECT_TRUE(read_file(out / "a/stored.bin") == noise);
    EXPECT_TRUE(read_file(out / "b/deflated.txt") == std::string(500000, 'd') + noise);
    EXPECT_TRUE(read_file(out / "c/bzip2.txt") == noise + "tail");
    EXPECT_EQ(read_file(out / "d/small"), "small");
    EXPECT_TRUE(read_file(out / "e/deflate64.bin") == noise + noise + "d64");
}

namespace {

// An archive's bytes landing region by region in a download's file, in the
// order a test picks: each entry's region reaches from its local header to
// the next one (the last one's to the central directory).
class landing_regions {
public:
    landing_regions(const fs::path& archive, const fs::path& part) : m_bytes(read_file(archive))
    {
        // Collects where each entry begins and closes the list with the start of the central
        // directory, so entry i reaches from m_starts[i] to m_starts[i + 1]; three entries give
        // four values. This needs entries whose data lie in the same order as their central
        // records.
        zip_reader reader(archive_source{archive});
        for (uint64_t i = 0; i < reader.entry_count(); ++i)
            m_starts.push_back(reader.next_entry().local_header_offset);
        m_starts.push_back(reader.directory_start());
        m_fd = part_holding_other_bytes(part, m_bytes.size());
    }
    int fd() const { return m_fd.get(); }
    arriving_file& arriving() { return m_arriving; }
    // The end of the file first, as the download fetches it: the central
    // directory and what the search for its end record reads.
    void land_tail() { land(m_bytes.size() - std::min<size_t>(m_bytes.size(), end_search_size), m_bytes.size()); }
    void land_entry(size_t entry) { land(m_starts[entry], m_starts[entry + 1]); }
    // Writes again what is already in, which changes nothing, since the same bytes go to the same
    // places.
    void land_all() { land(0, m_bytes.size()); }

private:
    // Lands the bytes from `from` up to but not including `to`, first in the file and then in the
    // list of ranges. Ranges may overlap, as the tail can reach back into the last entry.
    void land(size_t from, size_t to)
    {
        ASSERT_EQ(::pwrite(m_fd.get(), m_bytes.data() + from, to - from, static_cast<off_t>(from)),
                  static_cast<ssize_t>(to - from));
        m_landed.emplace_back(from, to);
        m_arriving.landed(m_bytes.size(), m_landed);
    }

    std::string m_bytes;
    std::vector<uint64_t> m_starts;
    file_descriptor m_fd;
    arriving_file m_arriving;
    std::vector<byte_range> m_landed;
};

// Waits until `path` exists (and, when given, holds `content`); false if that never came within 20 s.
bool wait_for_file(const fs::path& path, const std::string* content = nullptr)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::error_code ec;
        // The size is looked at first, so a file that is still growing is not read in full every 2
        // ms. The content is compared as well, since a file can have its full size before it has
        // the right bytes.
        if (fs::exists(path, ec) && (!content || (fs::file_size(path, ec) == content->size() && read_file(path) == *content)))
            return true;
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> names_of(const name_sequence& names)
{
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

TEST_F(ProductUnzip, UnpacksEachEntryAsSoonAsItsBytesAreInWhateverWaitsBeforeIt)
{
    struct order_case {
        const char* what;
        std::vector<size_t> order;  // the entries' regions, as they land
    };
    // Each order begins with an entry other than the first, so unpacking strictly from front to
    // back would leave the wait below without its file.
    const order_case cases[] = {
        {"the last first", {2, 0, 1}},
        {"back to front", {2, 1, 0}},
        {"the middle first", {1, 2, 0}},
    };
    const std::vector<std::string> names = {"a", "b", "c"};
    // Random bytes do not shrink when deflated, so each region is about 90000 bytes whatever its
    // method, and no two files have the same content.
    const std::vector<std::string> contents = {random_bytes(90000, 11), random_bytes(90000, 12), random_bytes(90000, 13)};
    write_zip(archive, {{"x/a", contents[0], zip_method_t::stored},
                        {"y/b", contents[1], zip_method_t::deflated},
                        {"z/c", contents[2], zip_method_t::stored}});
    for (const auto& c : cases) {
        // The case's place in the array gives it a folder of its own; files from an earlier case
        // would satisfy the wait at once.
        const fs::path folder = tmp.path() / ("flat-" + std::to_string(&c - cases));
        fs::create_directories(folder);
        // Fills the part with other bytes again, so nothing from the case before counts as landed.
        landing_regions download(archive, tmp.path() / "package.part");
        flat_unpacked unpacked;
        std::string failure;
        std::thread unpacking([&] {
            failure = failure_of([&] {
                unpacked = unpack_flat(archive_source{archive, download.fd(), &download.arriving()}, folder, folder, {}, {});
            });
        });
        download.land_tail();
        std::vector<bool> landed(names.size(), false);
        for (const size_t entry : c.order) {
            download.land_entry(entry);
            landed[entry] = true;
            // Made while the entries before it in the archive still wait.
            EXPECT_TRUE(wait_for_file(folder / names[entry], &contents[entry])) << c.what << ": " << names[entry];
            for (size_t other = 0; other < names.size(); ++other) {
                if (!landed[other]) {
                    // Not even an empty file may show up for an entry whose bytes are still
                    // missing.
                    EXPECT_FALSE(fs::exists(folder / names[other])) << c.what << ": " << names[other] << " has not landed";
                }
            }
        }
        download.land_all();
        unpacking.join();
        EXPECT_EQ(failure, "(no failure)") << c.what;
        EXPECT_EQ(names_of(unpacked.names), names) << c.what << ": told in archive order";
    }
}

TEST_F(ProductUnzip, TheFirstBrokenEntryInTheArchiveIsToldThoughALaterOneFailedFirst)
{
    // x/a and z/c fail their CRC-32; z/c lands and fails first.
    write_zip(archive, {raw_entry("x/a", 0, "broken a", "intact a"), {"y/b", random_bytes(200000, 14), zip_method_t::stored},
                        raw_entry("z/c", 0, "broken c", "intact c")});
    const fs::path folder = tmp.path() / "flat";
    fs::create_directories(folder);
    landing_regions download(archive, tmp.path() / "package.part");
    std::string failure;
    std::thread unpacking([&] {
        failure = failure_of(
            [&] { unpack_flat(archive_source{archive, download.fd(), &download.arriving()}, folder, folder, {}, {}); });
    });
    download.land_tail();
    download.land_entry(2);
    EXPECT_TRUE(wait_for_file(folder / "c"));  // made, then found broken
    // x/a lands after "c" has been made, so the failure of z/c can come first in time. It has to
    // be kept until the entries before it are settled, and then gives way to that of x/a.
    download.land_all();
    unpacking.join();
    EXPECT_EQ(failure, "Failed to read file x/a");
}

TEST_F(ProductUnzip, NamesABrokenEntryFarIntoALongCentralDirectory)
{
    // Messages read an entry's whole name again from its central record.
    std::vector<zip_entry> entries;
    // A central record takes 46 bytes and its name, so the one numbered 2077 begins about 130,000
    // bytes into the directory, and the name has to be found that far in.
    for (int i = 0; i < 2100; ++i)
        entries.push_back(i == 2077 ? raw_entry("deep/folder/broken-2077", 0, "broken", "intact")
                                    : zip_entry{"deep/folder/f" + std::to_string(i), "x", zip_method_t::stored});
    write_zip(archive, entries);
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Failed to read file deep/folder/broken-2077");
    const fs::path folder = tmp.path() / "flat";
    fs::create_directories(folder);
    // The file itself would be called broken-2077, but the message still gives the entry's whole
    // name.
    EXPECT_EQ(failure_of([&] { unpack_flat(archive_source{archive}, folder, folder, {}, {}); }),
              "Failed to read file deep/folder/broken-2077");
}

TEST_F(ProductUnzip, AnArrivingArchiveThatStopsArrivingFailsTheExtraction)
{
    write_zip(archive, {{"first", random_bytes(300000, 4), zip_method_t::stored}, {"second", "second"}});
    const std::string bytes = read_file(archive);
    const fs::path part = tmp.path() / "package.part";
    const file_descriptor fd = part_holding_other_bytes(part, bytes.size());
    ASSERT_GE(fd.get(), 0);

    // The round without the tail goes first: it expects that `out` does not exist, and the other
    // one may create it.
    for (const bool tail_landed : {false, true}) {
        arriving_file arriving;
        if (tail_landed) {  // the central directory is in, the first entry only half
            // The first entry holds 300000 of the archive's bytes, so the half-way point lies
            // inside its data. Its local header and the first part of its content stay 'Z'.
            const size_t half = bytes.size() / 2;
            ASSERT_EQ(::pwrite(fd.get(), bytes.data() + half, bytes.size() - half, static_cast<off_t>(half)),
                      static_cast<ssize_t>(bytes.size() - half));
            arriving.landed(bytes.size(), {{half, bytes.size()}});
        }
        std::thread giver_up([&] {
            // Gives the unpacking time to be waiting for bytes when the download is given up; it
            // then has to end with a failure and not wait on.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            arriving.abandon();
        });
        EXPECT_NE(failure_of([&] { product_unzip(archive_source{part, fd.get(), &arriving}, out, {}, {}); }),
                  "(no failure)")
            << tail_landed;
        giver_up.join();
        // Not a byte of what never landed was taken for the entry's.
        if (!tail_landed) {
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_TRUE(!fs::exists(out / "first") || fs::file_size(out / "first") == 0);
        }
    }
}

namespace {

// A data descriptor after the data: with or without its signature, with
// 4- or 8-byte sizes.
raw_zip_entry with_descriptor(raw_zip_entry entry, bool signature, bool zip64)
{
    // Bit 3 of the flags announces a descriptor after the data.
    entry.flags |= 8;
    std::string& d = entry.descriptor;
    // Appends the lowest byte first, as ZIP stores numbers: 0x08074b50 in 4 bytes becomes 50 4b 07
    // 08, which reads "PK" and then 7 and 8.
    const auto put = [&d](uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            d += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    if (signature)
        put(0x08074b50, 4);
    put(entry.crc, 4);
    // The stored size comes before the unpacked one. Both take 8 bytes in the ZIP64 form, while
    // the CRC-32 above stays at 4.
    put(entry.stored.size(), zip64 ? 8 : 4);
    put(entry.size, zip64 ? 8 : 4);
    return entry;
}

}  // namespace

TEST_F(ProductUnzip, OpensWhereverTheEndRecordsAllowIt)
{
    const std::string text(20000, 't');
    const std::vector<raw_zip_entry> entries = {deflated_entry("d/a.txt", text), stored_entry("b.bin", "b")};
    struct layout_case {
        const char* what;
        raw_zip zip;
    };
    // The end record is 22 bytes and is followed by the comment, whose length is a 16-bit number.
    // A comment of 65,514 bytes puts the record exactly 65,536 from the end, and the longest one
    // puts it 65,557 from there, so the search has to reach that far back. It must also go on past
    // a "PK" 5 6 that is part of the comment.
    const layout_case cases[] = {
        {"no comment", {entries}},
        {"a comment of 65,514 bytes", {entries, std::string(65514, 'c')}},
        {"the longest comment, 65,535 bytes", {entries, std::string(65535, 'c')}},
        {"a comment holding what looks like the start of an end record", {entries, "PK\x05\x06 is not one"}},
        {"bytes before the archive", {entries, "", false, std::string(100000, 'p')}},
        {"bytes before it and the longest comment", {entries, std::string(65535, 'c'), false, "#!/bin/sh\nexit 0\n"}},
        {"ZIP64 records", {entries, "", true}},
        {"ZIP64 records and bytes before the archive", {entries, "zip64", true, std::string(5000, 'p')}},
        {"data descriptors of every form",
         {{with_descriptor(deflated_entry("d/a.txt", text), true, false), with_descriptor(stored_entry("b.bin", "b"), false, true)}}},
    };
    for (const auto& c : cases) {
        // The cases hold the same two names; files left over would be kept and missing from the
        // returned list.
        fs::remove_all(out);
        write_file(archive, build_zip(c.zip));
        EXPECT_EQ(strings_of(product_unzip(archive, out)),
                  (std::vector<std::string>{out.string() + "/d/a.txt", out.string() + "/b.bin"}))
            << c.what;
        EXPECT_TRUE(read_file(out / "d/a.txt") == text) << c.what;
        EXPECT_EQ(read_file(out / "b.bin"), "b") << c.what;
        EXPECT_EQ(unpacked_size(archive_source{archive}), text.size() + 1) << c.what;
    }
    // With no entries the end record is the first thing in the file, 65,557 bytes before its end.
    write_file(archive, build_zip({{}, std::string(65535, 'c')}));
    EXPECT_TRUE(product_unzip(archive, out / "empty").empty());
}

TEST_F(ProductUnzip, ReportsBrokenRecordsInTheirOwnWords)
{
    const std::vector<raw_zip_entry> entries = {stored_entry("a.txt", "a"), stored_entry("b.txt", "b")};
    const std::string plain = build_zip({entries});
    const std::string zip64 = build_zip({entries, "", true});
    // The first central record's signature; the contents "a" and "b" cannot be mistaken for it.
    // The next search starts one byte later to find the second.
    const size_t directory = plain.find("PK\x01\x02");
    const size_t second = plain.find("PK\x01\x02", directory + 1);
    // Works on a copy. The callers pass the place one past a signature's start, so "PK" becomes
    // "PX".
    const auto spoiled = [](std::string bytes, size_t at) {
        bytes[at] = 'X';
        return bytes;
    };
    const auto count_of = [&](uint16_t entries_said) {
        std::string bytes = plain;
        // The archive has no comment, so the end record is its last 22 bytes. Offsets 8 and 10
        // hold the number of entries on this disk and in all; setting the low byte of each is
        // enough for small counts.
        const size_t end = bytes.size() - 22;
        bytes[end + 8] = bytes[end + 10] = static_cast<char>(entries_said);
        return bytes;
    };
    struct broken_case {
        const char* what;
        std::string bytes;
        std::string message;  // %A stands for the archive's path
    };
    // The message depends on the step at which reading stops: finding the end record, reading the
    // ZIP64 one, the first central record, a later one, or an entry's local header. With a count
    // of 3 both real records are read before the third is missed. In the second case, offset 12 of
    // the end record is the directory's size, and one more makes it reach into the end record.
    const broken_case cases[] = {
        {"no end record", plain.substr(0, plain.size() - 22), "Unable to open ZIP archive %A"},
        {"a central directory said to end past the end record",
         [&] {
             std::string bytes = plain;
             bytes[bytes.size() - 22 + 12] = static_cast<char>(bytes[bytes.size() - 22 + 12] + 1);
             return bytes;
         }(),
         "Unable to open ZIP archive %A"},
        {"a ZIP64 end record that is not one", spoiled(zip64, zip64.find("PK\x06\x06") + 1),
         "Unable to retreive archive informations from archive %A"},
        {"the first central record spoiled", spoiled(plain, directory + 1),
         "Unable to retreive file informations from archive %A"},
        {"a later central record spoiled", spoiled(plain, second + 1), "Unable to go to next file"},
        {"more entries said than there are", count_of(3), "Unable to go to next file"},
        {"a local header spoiled", spoiled(plain, 1), "Unable to open file a.txt"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        write_file(archive, c.bytes);
        std::string message = c.message;
        // Some messages have no path in them, and replace() throws when it is given npos as the
        // position.
        if (message.find("%A") != std::string::npos)
            message.replace(message.find("%A"), 2, archive.string());
        EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), message) << c.what;
    }
}

TEST_F(ProductUnzip, RefusesEntriesWhoseDataOverlap)
{
    const std::string content = std::string(5000, 'x');
    raw_zip shared{{stored_entry("first.txt", "first"), deflated_entry("a.bin", content), deflated_entry("b.bin", content)}};
    // Gives the third entry the local header of the second, so the central records of a.bin and
    // b.bin lead to the same data. b.bin comes later and is the one refused.
    shared.entries[2].local_of = 1;  // the overlap zip bombs use, many times over
    write_file(archive, build_zip(shared));
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }),
              "Refusing overlapping archive entry b.bin: its data overlaps another entry's");
    // Entries before it are still read (its failure counts after theirs); none after it.
    EXPECT_EQ(tree_of(out), (std::vector<std::string>{"a.bin", "first.txt"}));
}

TEST_F(ProductUnzip, GivesFilesTheirModesAndLinksAreFilesInATree)
{
    // Fixes the mask, as the modes checked below depend on it: 0666 less 022 is 644.
    const scoped_umask umask(022);
    // 0104755 is a regular file (0100000) with the set-user-ID bit (04000) and mode 755. 0120777
    // is a symbolic link, whose content is the path it points to.
    write_file(archive, build_zip({{stored_entry("bin/run", "#!/bin/sh\n", made_on_unix, unix_attributes(0104755)),
                                    stored_entry("lib/libx.so", "libx.so.1", made_on_unix, unix_attributes(0120777)),
                                    stored_entry("plain", "p")}}));
    EXPECT_EQ(product_unzip(archive, out).size(), 3u);
    // A link in a tree could lead a later entry's path out of it: it is written as a plain file.
    EXPECT_EQ(placed_in(out / "lib"), (std::map<std::string, std::string>{{"libx.so", "file 644 libx.so.1"}}));
    // The mode comes through as 755, without the set-user-ID bit.
    EXPECT_EQ(placed_in(out / "bin"), (std::map<std::string, std::string>{{"run", "file 755 #!/bin/sh\n"}}));
    EXPECT_EQ(placed_in(out).at("plain"), "file 644 p");
}
