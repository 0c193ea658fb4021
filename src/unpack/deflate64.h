#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

// A decoder of Deflate64 (ZIP method 9, "enhanced deflate"), as unzip 6.0
// reads it: deflate with a 64 KiB window, length code 285 meaning 3 to
// 65,538 (base 3, 16 extra bits) and the distance codes 30 and 31 (32,769
// and 49,153, 14 extra bits each). No library at hand reads it.
//
// Streaming: it holds the 64 KiB window, a 256 KiB output buffer and its
// code tables, whatever the stream's length; one thread reuses it from
// stream to stream.
class deflate64_decoder {
public:
    deflate64_decoder();
    ~deflate64_decoder();
    deflate64_decoder(const deflate64_decoder&) = delete;
    deflate64_decoder& operator=(const deflate64_decoder&) = delete;

    // Decodes one raw stream, whose bytes `next_input` hands out piece by
    // piece (a piece stays valid until the next call; an empty one once they
    // end), and hands what it produces to `output` in pieces of at most
    // 256 KiB. True once the final block has ended (bytes after it are left
    // unread); false when the stream is broken: a code its tables lack, a
    // code set that is over-full or incomplete, a distance reaching before the
    // first byte produced, a stored block whose length and complement
    // disagree, or data ending before the final block does. What the two
    // functions throw goes through.
    bool decode(const std::function<std::string_view()>& next_input,
                const std::function<void(const char* data, size_t length)>& output);

private:
    struct state;
    std::unique_ptr<state> m;
};
