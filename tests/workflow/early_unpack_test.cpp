/*
 * Feeds a part file to an early_unpack piece by piece and checks what finish gives: staged files
 * for place_staged to put into the installation folder, or nothing when unpacking early was given
 * up. Bytes are written into the part file first and reported through arriving().landed
 * afterwards, since a reported range is one that may be read. A staging folder lasts no longer
 * than the early_unpack and the result it gave, so the tests look at the folder again once those
 * are gone. The two tests at the end only check the arithmetic of the room needed.
 */
#include "workflow/early_unpack.h"

#include "files/file_descriptor.h"
#include "files/staging.h"
#include "support/checks.h"
#include "support/scoped.h"
#include "support/unzip_fixtures.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <set>

namespace fs = std::filesystem;

namespace {

// A download's file (holding other bytes until the archive's land) and an
// installation folder.
class EarlyUnpack : public testing::Test {
public:
    void SetUp() override { fs::create_directories(install_dir); }

    // Makes the archive of `entries` and a part file of its size that does
    // not hold it yet; returns the archive's bytes.
    std::string prepare(const std::vector<zip_entry>& entries)
    {
        // Written as a zip and read back, so that the overload taking bytes sets up both files for
        // either kind of caller.
        write_zip(archive, entries);
        return prepare(read_file(archive));
    }
    std::string prepare(const std::string& bytes)
    {
        // The whole archive stays on disk beside the part file, for a test that falls back on
        // installing it the usual way.
        write_file(archive, bytes);
        // The part file has its final size from the start. A range read before it has landed gives
        // 'Z's instead of a short read, so reading too early yields wrong content.
        write_file(part, std::string(bytes.size(), 'Z'));
        // Read and write, because write_range goes through the same descriptor that early_unpack
        // is given. Assigning it replaces the one of an earlier prepare, as happens in the tests
        // that loop over archives.
        fd = file_descriptor(::open(part.c_str(), O_RDWR | O_CLOEXEC));
        return bytes;
    }
    // Writes [from, to) of `bytes` into the part file.
    void write_range(const std::string& bytes, size_t from, size_t to)
    {
        // pwrite takes its own offset and leaves the descriptor's position alone, so it does not
        // disturb another user of `fd`. A short write fails the assertion, and an empty range
        // (from == to) passes as a write of 0 bytes.
        ASSERT_EQ(::pwrite(fd.get(), bytes.data() + from, to - from, static_cast<off_t>(from)),
                  static_cast<ssize_t>(to - from));
    }

    // Waits until a file of this name stands in a staging folder.
    void wait_for_staged(const std::string& name) const
    {
        // Only a hang takes a minute.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            // The tree may change while it is walked, so errors go to `ec` and merely end this
            // pass; the next one starts afresh. A file directly in install_dir does not count, as
            // that would be a placed one.
            for (fs::recursive_directory_iterator it(install_dir, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().filename() == name && it->path().parent_path() != install_dir)
                    return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << name << " was never staged";
    }

    // Declared first: the paths below are built from it, and it is destroyed last, after `fd` is
    // closed.
    scoped_temp_dir tmp;
    fs::path archive = tmp.path() / "package.zip";
    fs::path part = tmp.path() / "package.part";
    fs::path install_dir = tmp.path() / "corvane";
    file_descriptor fd;
};

}  // namespace

TEST_F(EarlyUnpack, UnpacksWhileTheBytesArriveAndPlacesNothing)
{
    // Stored without compression, 600,000 bytes span more than nine pieces of 64 KiB, so this
    // entry's bytes come in over many landings.
    const std::string big = random_bytes(600000, 5);
    // Only bin/tool can end up placed: the second entry has a name velkin keeps for itself, and
    // both readme entries give way to the user's file, without a warning.
    const std::string bytes = prepare({{"bin/tool", big, zip_method_t::stored},
                                       {"x/.velkin-partial", "hostile"},
                                       {"docs/readme", "first"},
                                       {"more/readme", "second"}});
    write_file(install_dir / "readme", "the user's");
    std::optional<early_unpacked> result;
    {
        early_unpack early(fd.get(), part, install_dir);
        // As the download lands them: the first part, the tail, then the rest.
        const size_t piece = 64 * 1024;
        std::vector<byte_range> landed;
        // The list of ranges grows and is handed over whole each time. It is neither sorted nor
        // merged: the tail's range comes second, before those of the middle.
        const auto land = [&](size_t from, size_t to) {
            write_range(bytes, from, to);
            landed.emplace_back(from, to);
            early.arriving().landed(bytes.size(), landed);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        land(0, piece);
        // A zip lists its entries at its end, so with the tail there the entries can be known
        // while the middle is still missing.
        land(bytes.size() - piece, bytes.size());
        // Fills the gap between head and tail. Were the archive 600,500 bytes long, the tail would
        // start at 534,964, and the last step, from 524,288, would be cut short there.
        for (size_t at = piece; at < bytes.size() - piece; at += piece)
            land(at, std::min(at + piece, bytes.size() - piece));
        result = early.finish({});
        // Only the staging folder stands beside what was there.
        for (const auto& entry : fs::directory_iterator(install_dir))
            EXPECT_TRUE(entry.path().filename() == "readme" ||
                        entry.path().filename().string().rfind(staging_prefix, 0) == 0)
                << entry.path();
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->warnings, (std::vector<std::string>{"Skipping archive entry x/.velkin-partial: velkin keeps that "
                                                          "name for its own use in " +
                                                          install_dir.string()}));
    // Placed after `early` is gone: the result alone must keep the staged files alive.
    place_staged(result->staged, install_dir, {});
    // Compared inside EXPECT_TRUE so that a mismatch does not print 600,000 bytes.
    EXPECT_TRUE(read_file(install_dir / "tool") == big);
    EXPECT_EQ(read_file(install_dir / "readme"), "the user's");
    result.reset();  // the staging folder goes with it
    EXPECT_EQ(tree_of(install_dir), (std::vector<std::string>{"readme", "tool"}));
}

TEST_F(EarlyUnpack, ReplacingDecidesAsTheRunTellsIt)
{
    // Each name meets another rule: readme comes twice and its last entry wins, tool meets a
    // folder, conf is new, and kept was placed earlier in the run.
    const std::string bytes = prepare({{"docs/readme", "first"}, {"more/readme", "last"}, {"bin/tool", "tool"},
                                       {"etc/conf", "conf"}, {"lib/kept", "an older package's"}});
    write_file(install_dir / "readme", "the older release's");
    fs::create_directory(install_dir / "tool");
    write_file(install_dir / "kept", "placed earlier in the run");
    run_placement run;
    run.overwrite = true;
    // A name in `placed` is left alone even though `overwrite` is set, so that an earlier
    // package's file survives.
    run.placed.insert("kept");
    std::optional<early_unpacked> result;
    {
        early_unpack early(fd.get(), part, install_dir, run);
        write_range(bytes, 0, bytes.size());
        early.arriving().landed(bytes.size(), {{0, bytes.size()}});
        result = early.finish({});
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->warnings, (std::vector<std::string>{"Keeping the folder " + (install_dir / "tool").string() +
                                                          ": only files are replaced"}));
    // The same `run` goes to the unpacking and to the placing, so both decide by the same rules.
    place_staged(result->staged, install_dir, {}, run);
    EXPECT_EQ(read_file(install_dir / "readme"), "last");
    EXPECT_EQ(read_file(install_dir / "conf"), "conf");
    EXPECT_EQ(read_file(install_dir / "kept"), "placed earlier in the run");
    EXPECT_TRUE(fs::is_directory(install_dir / "tool"));
    // "tool" is recorded too, although its folder was kept and nothing was placed under it.
    EXPECT_EQ(std::set<std::string>(run.placed.begin(), run.placed.end()),
              (std::set<std::string>{"readme", "conf", "kept", "tool"}));
}

TEST_F(EarlyUnpack, GivesUpQuietlyAndLeavesNothing)
{
    struct give_up_case {
        const char* what;
        std::vector<zip_entry> entries;
        // What the download does before it is complete.
        std::function<void(EarlyUnpack&, early_unpack&, const std::string& bytes)> download;
    };
    const give_up_case cases[] = {
        {"the bytes are thrown away and fetched again",
         {{"a", random_bytes(200000, 6), zip_method_t::stored}, {"b", "b"}},
         [](EarlyUnpack& t, early_unpack& early, const std::string& bytes) {
             // The upper half holds the zip's list of entries but not the start of "a", so
             // unpacking can begin and then has to wait. Landing everything after the discard does
             // not revive it.
             const size_t half = bytes.size() / 2;
             t.write_range(bytes, half, bytes.size());
             early.arriving().landed(bytes.size(), {{half, bytes.size()}});
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             early.arriving().discarded();
             t.write_range(bytes, 0, bytes.size());
             early.arriving().landed(bytes.size(), {{0, bytes.size()}});
         }},
        {"the bytes are thrown away once unpacked",
         {{"a", "a"}},
         [](EarlyUnpack& t, early_unpack& early, const std::string& bytes) {
             t.write_range(bytes, 0, bytes.size());
             early.arriving().landed(bytes.size(), {{0, bytes.size()}});
             std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the old bytes unpacked by now
             early.arriving().discarded();                                 // a blob changed since
             // Nothing was rewritten, so the part file still holds the same good bytes. That they
             // were discarded once is enough to give up.
             early.arriving().landed(bytes.size(), {{0, bytes.size()}});
         }},
        {"a file that kept an entry out is removed meanwhile",
         {{"a/kept", "the archive's"}, {"b", "b"}},
         [](EarlyUnpack& t, early_unpack& early, const std::string& bytes) {
             // While this file stands, a/kept is left out of what is unpacked. Once it is removed,
             // the staged files lack an entry that an installation done now would place, so they
             // cannot be used.
             write_file(t.install_dir / "kept", "the user's");
             t.write_range(bytes, 0, bytes.size());
             early.arriving().landed(bytes.size(), {{0, bytes.size()}});
             t.wait_for_staged("b");  // every entry is planned before one is written
             fs::remove(t.install_dir / "kept");
         }},
        {"not an archive",
         {{"a", "a"}},
         [](EarlyUnpack& t, early_unpack& early, const std::string& bytes) {
             // Of the archive's size, so that the range reported as landed is true and only the
             // content is wrong.
             const std::string garbage(bytes.size(), 'g');
             t.write_range(garbage, 0, garbage.size());
             early.arriving().landed(bytes.size(), {{0, bytes.size()}});
         }},
        {"a broken entry",
         {raw_entry("bad", 0, "not what the CRC says", "something else"), {"good", "good"}},
         [](EarlyUnpack& t, early_unpack& early, const std::string& bytes) {
             // One entry whose bytes do not match its CRC gives up the whole archive, the good
             // entry included.
             t.write_range(bytes, 0, bytes.size());
             early.arriving().landed(bytes.size(), {{0, bytes.size()}});
         }},
        {"nothing landed before the end", {{"a", "a"}}, [](EarlyUnpack&, early_unpack&, const std::string&) {}},
    };
    for (const auto& c : cases) {
        const std::string bytes = prepare(c.entries);
        {
            early_unpack early(fd.get(), part, install_dir);
            c.download(*this, early, bytes);
            // Giving up is an empty result, not an exception. The staging folder is gone as soon
            // as finish returns, and the check after the scope shows that the destructor leaves
            // nothing either.
            EXPECT_FALSE(early.finish({}).has_value()) << c.what;
            EXPECT_TRUE(tree_of(install_dir).empty()) << c.what;
        }
        EXPECT_TRUE(tree_of(install_dir).empty()) << c.what;
    }
}

TEST_F(EarlyUnpack, TooLittleRoomLeavesItToTheUsualWay)
{
    // 3 MiB of zeros compress to a small archive, but unpacked they cannot fit into the 2 MiB
    // mounted below.
    const std::string bytes = prepare({{"zeros", std::string(3 << 20, '\0')}});
    scoped_tmpfs small(install_dir, "size=2m");
    if (!small.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Declared after the mount, so it is destroyed, and lets go of the folder, before the mount
    // is.
    early_unpack early(fd.get(), part, install_dir);
    write_range(bytes, 0, bytes.size());
    early.arriving().landed(bytes.size(), {{0, bytes.size()}});
    // Were it to hang, the stop would end the wait with a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::optional<early_unpacked> result;
    EXPECT_EQ(failure_of([&] { result = early.finish([&] { return std::chrono::steady_clock::now() > deadline; }); }),
              "(no failure)");
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(tree_of(install_dir).empty());
}

TEST_F(EarlyUnpack, AFailedDownloadEndsItAtOnce)
{
    const std::string bytes = prepare({{"a", random_bytes(300000, 8), zip_method_t::stored}, {"b", "b"}});
    for (const bool tail_landed : {false, true}) {
        const auto started = std::chrono::steady_clock::now();
        {
            early_unpack early(fd.get(), part, install_dir);
            if (tail_landed) {  // unpacking has begun, and waits for the rest
                // "a" is stored and fills nearly the whole archive, so the half that is missing
                // holds its beginning and it cannot be completed.
                const size_t half = bytes.size() / 2;
                write_range(bytes, half, bytes.size());
                early.arriving().landed(bytes.size(), {{half, bytes.size()}});
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }  // the download threw: no finish
        // Waiting for the rest would take for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << tail_landed;
        EXPECT_TRUE(tree_of(install_dir).empty()) << tail_landed;
    }
}

TEST_F(EarlyUnpack, AStopWhileWaitingForItIsAnInterruption)
{
    // 128 MiB to inflate makes it likely that finish still has to wait when it asks whether to
    // stop.
    const std::string bytes = prepare({{"zeros", std::string(128 << 20, '\0')}, {"last", "last"}});
    {
        early_unpack early(fd.get(), part, install_dir);
        write_range(bytes, 0, bytes.size());
        early.arriving().landed(bytes.size(), {{0, bytes.size()}});
        // Unlike giving up, which returns nothing, a stop throws, so the caller does not go on to
        // install the usual way.
        EXPECT_EQ(failure_of([&] { early.finish([] { return true; }); }), "Interrupted");
    }
    EXPECT_TRUE(tree_of(install_dir).empty());
}

// As the retrieval does: the early unpacking's result placed, or, when it
// gave up, the archive installed the usual way.
TEST_F(EarlyUnpack, GivesWhatTheUnpackingAfterTheDownloadGives)
{
    // New files get their mode through the umask (0666 becomes 0644 under 022), so it is fixed to
    // make the results independent of the environment.
    const scoped_umask umask(022);
    for (const auto& fixture : unzip_fixtures()) {
        fs::remove_all(install_dir);
        fs::create_directories(install_dir);
        const std::string bytes = prepare(fixture.archive);
        std::vector<std::string> warnings;
        const auto warn = [&](const std::string& line) { warnings.push_back(line); };
        std::optional<early_unpacked> result;
        // Stays as it is when unpacking early worked, and `differences` then sees no failure.
        failure_told failure;
        {
            early_unpack early(fd.get(), part, install_dir);
            // The tail first, as the download asks for it.
            const size_t half = bytes.size() / 2;
            // With 101 bytes, `half` is 50: first [50, 101) is written, then [0, 50). An archive
            // of one byte is written whole here, and the second write is empty.
            write_range(bytes, half, bytes.size());
            early.arriving().landed(bytes.size(), {{half, bytes.size()}});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            write_range(bytes, 0, half);
            early.arriving().landed(bytes.size(), {{0, bytes.size()}});
            result = early.finish({});
        }
        // Noted now, because the reset below empties the result.
        const bool unpacked_early = result.has_value();
        if (result) {
            for (const auto& line : result->warnings)
                warn(line);
            place_staged(result->staged, install_dir, {});
            // The staging folder must be gone before the names in install_dir are counted.
            result.reset();
        } else {
            failure = failure_and_why([&] { install_archive(archive, install_dir, {}, warn); });
        }
        EXPECT_EQ(unpacked_early, fixture.failure.empty()) << fixture.what << ": unpacked early unless it fails";
        EXPECT_EQ(differences(fixture, failure, warnings, install_dir), "") << fixture.what;
        EXPECT_EQ(tree_of(install_dir).size(), fixture.placed.size()) << fixture.what << ": no staging folder left";
    }
}

TEST(EarlyRoom, StartsOnlyWhereTheBytesAndTheInodesFit)
{
    const uint64_t mib = uint64_t{1} << 20;
    // That is 100 MiB unpacked, 20 MiB still to come and a margin of 16 MiB, with 6104 inodes.
    // Both limits are inclusive: exactly that much fits, and one less of either does not.
    const space_need need{100 * mib, 6104, 0};  // early_room_needed(100 MiB, 20 MiB): 136 MiB
    struct fit_case {
        const char* what;
        file_system_room room;
        bool fits;
    };
    const fit_case cases[] = {
        {"room for both", {136 * mib, 4096, 6104}, true},
        {"a byte short", {136 * mib - 1, 4096, 6104}, false},
        {"an inode short", {136 * mib, 4096, 6103}, false},
        {"inodes not counted (btrfs)", {136 * mib, 4096, std::nullopt}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(early_unpack_fits(c.room, need, 20 * mib), c.fits) << c.what;
}

TEST(EarlyRoom, AsksForTheFilesTheRestAndAMargin)
{
    struct room_case {
        uint64_t unpacked, missing, needed;
    };
    const uint64_t mib = uint64_t{1} << 20;
    // In the third case a plain sum would wrap round to 4 before the margin. In the last one the
    // two halves add up to UINT64_MAX - 1, and only the margin would overflow.
    const room_case cases[] = {
        {0, 0, 16 * mib},
        {160 * mib, 40 * mib, 160 * mib + 40 * mib + 16 * mib},
        {UINT64_MAX - 5, 10, UINT64_MAX},  // a hostile declared size does not wrap
        {UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(early_room_needed(c.unpacked, c.missing), c.needed) << c.unpacked << " " << c.missing;
}
