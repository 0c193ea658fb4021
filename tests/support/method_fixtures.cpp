/*
 * Builds a table of zip archives in memory, each paired with what unpacking it should give. One
 * archive holds Deflate64 entries that must come out whole, and the others must fail with a given
 * message: a wrong checksum, compression methods that are not read, or encryption. The expected
 * contents are made from the same strings that went into the archives, so a change to the sample
 * data changes both sides together.
 */
#include "support/checks.h"
#include "support/unzip_fixtures.h"
#include "support/zip_builder.h"

namespace {

std::string times(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

// An entry of `method` whose data no decoder here reads.
raw_zip_entry entry_of_method(std::string name, uint16_t method, uint16_t flags = 0,
                              uint16_t version_made_by = made_on_unix)
{
    // Starts from a valid stored entry and overwrites only the method and flags, so the data stays
    // plain text. That is enough because a reader has to refuse the entry by its headers, before
    // it decodes anything.
    raw_zip_entry entry = stored_entry(std::move(name), "data of another method", version_made_by);
    entry.method = method;
    entry.flags = flags;
    return entry;
}

// Completes a message that begins with the entry and its method, as in "x.lzma is compressed with
// method 14 (LZMA), which velkin does not read".
const std::string not_read = ", which velkin does not read";
const std::string encrypted = " is encrypted, and velkin does not read encrypted entries";

}  // namespace

std::vector<unzip_fixture> method_fixtures()
{
    // The sizes choose the distance codes. A copy of the 48 KiB piece lies 49,152 bytes back, the
    // farthest that code 30 reaches; a copy of the 60 KiB piece lies 61,440 back and needs code
    // 31.
    const std::string noise_48k = random_bytes(48 << 10, 11), noise_60k = random_bytes(60 << 10, 12);
    std::string text;
    // The step numbers start over after 700 lines, which are 10 * 45 + 90 * 46 + 600 * 47 = 32,790
    // bytes. The text therefore repeats just beyond the 32,768 bytes that plain Deflate can look
    // back.
    for (int i = 0; text.size() < 100000; ++i)
        text += "2026-12-16 step " + std::to_string(i % 700) + " of the installer completed\n";
    // Joins kinds of data that compress differently: text, a 36,000-byte piece three times over,
    // and a long run of one character. The closing "end" shows whether the last bytes arrive.
    const std::string mixed = text + times(random_bytes(36000, 13), 3) + std::string(70000, '-') + "end";
    // With 200,000 equal bytes there is room for three matches of the full 65,538 bytes, 196,614
    // in all.
    const std::string run = std::string(200000, 'r') + "end";
    const auto ok = unix_attributes(0100644);
    const d64_block_t stored = d64_block_t::stored, fixed = d64_block_t::fixed, dynamic = d64_block_t::dynamic;
    // Expected entries read "file MODE content" or "link TARGET", under names without the
    // archive's directory: d64/run.bin is expected as run.bin. The entry made on FAT carries no
    // Unix mode and is expected as 644. In the failing cases the short message comes first, then
    // the detailed reason where there is one.
    return {
        // Matches of up to 65,538 bytes (length code 285) and distances
        // past 32 KiB (codes 30 and 31), in every kind of block.
        {"Deflate64 entries",
         build_zip({{deflate64_entry("d64/run.bin", run, {dynamic}),
                     deflate64_entry("d64/far30.bin", times(noise_48k, 3), {fixed}),
                     deflate64_entry("far31.bin", times(noise_60k, 2), {dynamic}),
                     deflate64_entry("mixed.txt", mixed, {stored, fixed, dynamic}, 30000),
                     deflate64_entry("empty", "", {fixed}),
                     deflate64_entry("bin/tool", "#!/bin/sh\n", {stored}, 1 << 20, made_on_unix,
                                     unix_attributes(0100755)),
                     deflate64_entry("lib/run.lnk", "run.bin", {fixed}, 1 << 20, made_on_unix,
                                     unix_attributes(0120777)),
                     deflate64_entry("fat.txt", "made on FAT", {dynamic}, 1 << 20, made_on_fat, 0)}}),
         {{"run.bin", "file 644 " + run},
          {"far30.bin", "file 644 " + times(noise_48k, 3)},
          {"far31.bin", "file 644 " + times(noise_60k, 2)},
          {"mixed.txt", "file 644 " + mixed},
          {"empty", "file 644 "},
          {"tool", "file 755 #!/bin/sh\n"},
          {"run.lnk", "link run.bin"},
          {"fat.txt", "file 644 made on FAT"}},
         {},
         "",
         "",
         true},
        {"a Deflate64 entry whose CRC-32 is wrong",
         [&] {
             raw_zip zip{{deflate64_entry("good.bin", run), deflate64_entry("bad.d64", mixed, {fixed})}};
             // Flips one bit of the recorded checksum and leaves the data alone, so bad.d64 still
             // decodes in full and only the comparison at the end can fail.
             zip.entries[1].crc ^= 1;
             return build_zip(zip);
         }(),
         {},
         {},
         "Failed to read file bad.d64"},
        {"a zstd entry made on Windows",
         build_zip({{stored_entry("ok.txt", "ok"), entry_of_method("dir\\x.zst", 93, 0, made_on_ntfs)}}),
         {},
         {},
         "Unable to open file dir/x.zst",
         "dir/x.zst is compressed with method 93 (zstd)" + not_read},
        {"an LZMA entry",
         build_zip({{entry_of_method("x.lzma", 14), stored_entry("ok.txt", "ok")}}),
         {},
         {},
         "Unable to open file x.lzma",
         "x.lzma is compressed with method 14 (LZMA)" + not_read},
        {"a shrunk entry",
         build_zip({{entry_of_method("old.txt", 1)}}),
         {},
         {},
         "Unable to open file old.txt",
         "old.txt is compressed with method 1 (shrink)" + not_read},
        {"an entry of a method no one names",
         build_zip({{entry_of_method("odd.bin", 77)}}),
         {},
         {},
         "Unable to open file odd.bin",
         "odd.bin is compressed with method 77" + not_read},
        {"an AES-encrypted entry",
         build_zip({{entry_of_method("secret.aes", 99, 1)}}),
         {},
         {},
         "Unable to open file secret.aes",
         "secret.aes" + encrypted},
        {"an entry under traditional encryption",
         [&] {
             raw_zip zip{{stored_entry("ok.txt", "ok"), deflated_entry("secret.txt", "secret", made_on_unix, ok)}};
             // Bit 0 of a zip entry's flags marks it as encrypted. The method stays Deflate, which
             // is readable, so the refusal has to come from this flag. The AES case above sets the
             // same bit and expects the encryption message too, not one about method 99.
             zip.entries[1].flags = 1;
             return build_zip(zip);
         }(),
         {},
         {},
         "Unable to open file secret.txt",
         "secret.txt" + encrypted},
    };
}
