// Every loop that reads a local file from start to end looks at the stop
// check as it goes, so a signal ends any of them within a fraction of a
// second: the re-run's check of the archive in place, the copy into place,
// and the comparisons of files in place with an archive's entries.
#include "files/placement.h"
#include "repository/download/archive_record.h"
#include "repository/download/blob_digest.h"
#include "repository/download/local_copy.h"
#include "workflow/installation.h"
#include "workflow/overwrite.h"

#include "support/checks.h"
#include "support/http_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Far more pieces than the stop check is let to be asked.
const std::string big = random_bytes(size_t{8} << 20, 9);
const char* const blob_name = "cvn-sdk-deb-amd64.zip";
const char* const etag = "\"0x8DCVELKIN0001\"";

listed_blob_t listed_as_big(bool md5)
{
    listed_blob_t listed;
    listed.size = big.size();
    listed.etag = etag;
    if (md5)
        listed.content_md5 = md5_base64(big);
    return listed;
}

// An archive holding `big` stored, and an installation folder where a file
// of its size but other bytes stands under its name.
fs::path archive_over_other_bytes(const fs::path& dir)
{
    write_zip(dir / "p.zip", {{"big.bin", big, zip_method_t::stored}});
    fs::create_directory(dir / "corvane");
    std::string other = big;
    other.back() ^= 1;
    write_file(dir / "corvane" / "big.bin", other);
    return dir / "p.zip";
}

struct stop_case {
    const char* what;
    // Runs the loop in `dir` with `stop`; what it left is checked after.
    std::function<void(const fs::path& dir, const std::function<bool()>& stop)> run;
    std::function<void(const fs::path& dir)> check_after;
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.what; }

class StopInLocalReads : public testing::TestWithParam<stop_case> {};

TEST_P(StopInLocalReads, EndsWithInterruptedAtTheFirstTrueStop)
{
    const stop_case& c = GetParam();
    scoped_temp_dir dir;
    int asked = 0;
    const int says_true_at = 3;
    const auto stop = [&asked] { return ++asked >= says_true_at; };
    EXPECT_EQ(failure_of([&] { c.run(dir.path(), stop); }), "Interrupted");
    // It stopped at once, long before the last of the file's pieces (asked
    // once more, at most, to tell a stop from a failure).
    EXPECT_GE(asked, says_true_at);
    EXPECT_LE(asked, says_true_at + 1);
    if (c.check_after)
        c.check_after(dir.path());
}

INSTANTIATE_TEST_SUITE_P(
    Loops, StopInLocalReads,
    testing::Values(
        stop_case{"hashing a file",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      write_file(dir / "archive.zip", big);
                      file_xxh3_hex(dir / "archive.zip", {}, stop);
                  },
                  {}},
        stop_case{"the re-run's check of an archive by its record",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      write_file(dir / "archive.zip", big);
                      save_archive_record(dir / ".velkin-known", {blob_name, big.size(), etag, std::string(32, '0'), {}});
                      is_listed_blob(dir / "archive.zip", blob_name, listed_as_big(false), dir / ".velkin-known", stop);
                  },
                  {}},
        stop_case{"the re-run's check of an archive by the stored MD5",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      write_file(dir / "archive.zip", big);
                      is_listed_blob(dir / "archive.zip", blob_name, listed_as_big(true), dir / ".velkin-known", stop);
                  },
                  [](const fs::path& dir) { EXPECT_FALSE(load_archive_record(dir / ".velkin-known", blob_name)); }},
        stop_case{"copying into place from another file system",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      write_file(dir / "from", big + big + big + big + big);  // five pieces of the copy
                      copy_into_place(dir / "from", dir / "to", true, stop);
                  },
                  [](const fs::path& dir) { EXPECT_EQ(tree_of(dir), (std::vector<std::string>{"from"})); }},
        stop_case{"comparing a file in place with an entry",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      write_file(dir / "big.bin", big);
                      holds_entry(dir / "big.bin", {"big.bin", "big.bin", 0, big.size(), 0, false}, stop);
                  },
                  {}},
        stop_case{"comparing an archive in place with the files it placed",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      run_placement run;
                      run.overwrite = true;
                      compare_with_archive(archive_over_other_bytes(dir), dir / "corvane", run, stop);
                  },
                  {}},
        stop_case{"reading a link's target in an archive in place",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      // A link no link can hold: its data are read all the same.
                      raw_zip zip;
                      zip.entries.push_back(stored_entry("ln", big, made_on_unix, unix_attributes(0120777)));
                      write_file(dir / "p.zip", build_zip(zip));
                      compare_with_archive(dir / "p.zip", dir, {}, stop);
                  },
                  {}},
        stop_case{"replacing what differs from an archive in place",
                  [](const fs::path& dir, const std::function<bool()>& stop) {
                      run_placement run;
                      run.overwrite = true;
                      reinstall_archive(archive_over_other_bytes(dir), dir / "corvane", stop, {}, run);
                  },
                  [](const fs::path& dir) {
                      EXPECT_EQ(tree_of(dir / "corvane"), (std::vector<std::string>{"big.bin"}));
                      EXPECT_NE(read_file(dir / "corvane" / "big.bin"), big);  // left as it was
                  }}),
    [](const testing::TestParamInfo<stop_case>& info) {
        std::string name;
        for (const char* c = info.param.what; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
