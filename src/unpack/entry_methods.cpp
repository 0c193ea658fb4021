/*
 * Decides from an entry's method and encryption whether it can be decoded, and words the
 * explanation for one that cannot. The method names serve only that message; knowing a name does
 * not make a method readable.
 */
#include "unpack/entry_methods.h"

namespace {

constexpr uint16_t method_aes = 99;  // WinZip's AES: the real method stands in its extra field

}  // namespace

bool is_readable_entry(const archive_entry& entry)
{
    // Must match the branches of entry_decoder::decode, which copies out as stored data any method
    // it has no branch for.
    return !entry.encrypted() && (entry.method == method_stored || entry.method == method_deflated ||
                                  entry.method == method_deflate64 || entry.method == method_bzip2);
}

std::string method_name(uint16_t method)
{
    switch (method) {
    case 1:
        return "shrink";
    case 2:
    case 3:
    case 4:
    case 5:
        return "reduce";
    case 6:
        return "implode";
    case method_deflated:
        return "deflate";
    case method_deflate64:
        return "Deflate64";
    case 10:
        return "PKWARE implode";
    case method_bzip2:
        return "bzip2";
    case 14:
        return "LZMA";
    case 18:
        return "IBM TERSE";
    case 19:
        return "IBM LZ77 z";
    case 20:  // the number zstd had first
    case 93:
        return "zstd";
    case 94:
        return "MP3";
    case 95:
        return "XZ";
    case 96:
        return "JPEG";
    case 97:
        return "WavPack";
    case 98:
        return "PPMd";
    case method_aes:
        return "AES";
    default:
        return "";
    }
}

std::string unreadable_reason(const archive_entry& entry, const std::string& shown)
{
    // Asked first, as an encrypted deflate entry would otherwise be blamed on its method, which is
    // readable.
    if (entry.encrypted() || entry.method == method_aes)
        return shown + " is encrypted, and velkin does not read encrypted entries";
    if (is_readable_entry(entry))
        return "";
    const std::string name = method_name(entry.method);
    // Method 93 reads "method 93 (zstd)"; a number without a name stands alone, without
    // parentheses.
    return shown + " is compressed with method " + std::to_string(entry.method) + (name.empty() ? "" : " (" + name + ")") +
           ", which velkin does not read";
}
