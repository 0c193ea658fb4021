#include "unpack/product.h"

#include "support/checks.h"
#include "support/scoped.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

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

class ProductUnzip : public testing::Test {
protected:
    scoped_temp_dir tmp;
    fs::path archive = tmp.path() / "package.zip";
    fs::path out = tmp.path() / "out";
};

TEST(IsContainedRelativeName, RefusesAbsoluteNamesAndParentSteps)
{
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", true},      {"a/b/c.deb", true}, {"a/", true},     {"./a", true},     {"a..b", true},
        {"..a/b", true},      {"a/b..", true},     {"", true},       {"/tmp/x", false}, {"../x", false},
        {"a/../../x", false}, {"a/..", false},     {"..", false},    {"a/../b", false}, {"//x", false},
    };
    for (const auto& [name, contained] : cases)
        EXPECT_EQ(is_contained_relative_name(name), contained) << name;
}

TEST_F(ProductUnzip, ExtractsEveryMethodInCentralDirectoryOrder)
{
    const std::string text(300000, 'q');
    const std::string noise = random_bytes(50000, 1);
    write_zip(archive, {
                           {"stored.bin", noise, zip_method_t::stored},
                           {"deflated.txt", text, zip_method_t::deflated},
                           {"bzip2.txt", text + noise, zip_method_t::bzip2},
                           {"empty", "", zip_method_t::deflated},
                           {"empty.bz2entry", "", zip_method_t::bzip2},
                       });
    const auto written = product_unzip(archive, out);
    const std::string base = out.string() + "/";
    EXPECT_EQ(strings_of(written), (std::vector<std::string>{base + "stored.bin", base + "deflated.txt", base + "bzip2.txt",
                                                              base + "empty", base + "empty.bz2entry"}));
    EXPECT_TRUE(read_file(out / "stored.bin") == noise);
    EXPECT_TRUE(read_file(out / "deflated.txt") == text);
    EXPECT_TRUE(read_file(out / "bzip2.txt") == text + noise);
    EXPECT_EQ(fs::file_size(out / "empty"), 0u);
    EXPECT_EQ(fs::file_size(out / "empty.bz2entry"), 0u);
}

TEST_F(ProductUnzip, CreatesFoldersAndSkipsDirectoryEntries)
{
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

TEST_F(ProductUnzip, AppendsToAFileAlreadyThere)
{
    write_zip(archive, {{"x.txt", "new"}});
    fs::create_directories(out);
    write_file(out / "x.txt", "old;");
    product_unzip(archive, out);
    EXPECT_EQ(read_file(out / "x.txt"), "old;new");
}

TEST_F(ProductUnzip, ReadsEntryNamesLongerThanTheNameBuffer)
{
    // A ".." past the 4096th byte is still seen: the whole name is read.
    std::string name;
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
        while (long_name.size() + 101 <= length)
            long_name += std::string(100, 'n') + "/";
        long_name += std::string(length - long_name.size(), 'f');
        write_zip(archive, {{long_name, "long"}});
        EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Unable to open destination file " + out.string());
    }

    // Up to where the file system allows, a long name is extracted whole.
    std::string fitting;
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
    std::vector<std::string> left_behind;
};

class ProductUnzipFailure : public testing::TestWithParam<failure_case> {};

TEST_P(ProductUnzipFailure, ReportsAndStaysInside)
{
    const auto& c = GetParam();
    scoped_temp_dir tmp;
    const fs::path archive = tmp.path() / "package.zip";
    const fs::path out = tmp.path() / "scratch" / "out";
    write_zip(archive, c.entries);
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), c.message);
    // Nothing lands beside the destination, only what came before the failure inside it.
    EXPECT_EQ(tree_of(tmp.path() / "scratch"), c.left_behind);
    EXPECT_FALSE(fs::exists("/tmp/velkin-escape-probe"));
}

const std::string hello = "hello, world\n";

INSTANTIATE_TEST_SUITE_P(
    Archives, ProductUnzipFailure,
    testing::Values(
        failure_case{"parent_step", {{"ok.txt", "ok"}, {"../escaped.txt", "x"}},
                     "Refusing archive entry outside the destination: ../escaped.txt", {"out/", "out/ok.txt"}},
        failure_case{"deep_parent_step", {{"a/../../escaped.txt", "x"}},
                     "Refusing archive entry outside the destination: a/../../escaped.txt", {}},
        failure_case{"absolute", {{"/tmp/velkin-escape-probe", "x"}},
                     "Refusing archive entry outside the destination: /tmp/velkin-escape-probe", {}},
        failure_case{"encrypted", {raw_entry("secret.txt", 0, hello, hello, 1)}, "Unable to open file secret.txt", {"out/"}},
        failure_case{"lzma", {raw_entry("x.lzma", 14, "\x09\x14\x05\x00", hello)}, "Unable to open file x.lzma", {"out/"}},
        failure_case{"zstd", {raw_entry("x.zst", 93, "\x28\xb5\x2f\xfd", hello)}, "Unable to open file x.zst", {"out/"}},
        failure_case{"deflate64", {raw_entry("x.d64", 9, deflate_raw(hello), hello)}, "Unable to open file x.d64", {"out/"}},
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
        {"stored", raw_entry("bomb.bin", 0, std::string(1 << 20, '\0'), declared), 10},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        write_zip(archive, {{"before.txt", "kept"}, c.entry});
        EXPECT_EQ(unpacked_size(archive), 4 + c.declared_size) << c.what;
        EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Failed to read file bomb.bin") << c.what;
        EXPECT_EQ(read_file(out / "before.txt"), "kept") << c.what;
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
    EXPECT_EQ(unpacked_size(archive), 1000u + 300000u + 70000u);

    write_zip(archive, {});
    EXPECT_EQ(unpacked_size(archive), 0u);
    write_zip(archive, {{"d/", ""}});
    EXPECT_EQ(unpacked_size(archive), 0u);
}

TEST_F(ProductUnzip, UnpackedSizeReportsMissingAndForeignFiles)
{
    EXPECT_EQ(failure_of([&] { unpacked_size(archive); }), "Unable to find file " + archive.string());
    write_file(archive, "this is a text file, not an archive\n");
    EXPECT_EQ(failure_of([&] { unpacked_size(archive); }), "Unable to open ZIP archive " + archive.string());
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
    EXPECT_EQ(failure_of([&] { product_unzip(archive, dest); }), "Unable to open destination file " + dest.string());
}

TEST_F(ProductUnzip, AFullDiskFailsTheExtraction)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    write_zip(archive, {{"full", std::string(100000, 'f')}});
    fs::create_directories(out);
    fs::create_symlink("/dev/full", out / "full");  // every write there fails with ENOSPC
    EXPECT_EQ(failure_of([&] { product_unzip(archive, out); }), "Failed to write file " + out.string() + "/full");
}

TEST_F(ProductUnzip, ManyTinyEntries)
{
    std::vector<zip_entry> entries;
    for (int i = 0; i < 10000; ++i)
        entries.push_back({"f/" + std::to_string(i), std::to_string(i), zip_method_t::stored});
    write_zip(archive, entries);
    const auto written = product_unzip(archive, out);
    ASSERT_EQ(written.size(), 10000u);
    EXPECT_EQ(read_file(written[9999]), "9999");
}

namespace {

int stop_after = 0;  // how many more times the stop check says "go on"

bool stop_when_counted_down()
{
    return stop_after-- <= 0;
}

}  // namespace

TEST_F(ProductUnzip, StopsBetweenEntriesAndWithinALargeOne)
{
    write_zip(archive, {{"first.txt", "first"}, {"big.bin", std::string(8 << 20, '\0')}, {"last.txt", "last"}});
    const fs::path destination = tmp.path() / "out";
    struct stop_case {
        int checks_before_stop;
        std::vector<std::string> tree;
    };
    const stop_case cases[] = {
        {0, {}},                         // before the first entry
        {1, {"first.txt"}},              // before the second
        {3, {"big.bin", "first.txt"}},   // a MiB or two into the big entry
    };
    for (const auto& c : cases) {
        fs::remove_all(destination);
        stop_after = c.checks_before_stop;
        EXPECT_EQ(failure_of([&] { product_unzip(archive, destination, stop_when_counted_down); }), "Interrupted");
        EXPECT_EQ(tree_of(destination), c.tree);
        if (fs::exists(destination / "big.bin")) {
            EXPECT_LT(fs::file_size(destination / "big.bin"), 8u << 20);
        }
    }
}
