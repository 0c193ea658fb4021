#pragma once

// How an answer to a ranged Get Blob is judged: plain rules over the status,
// the header and the range that was asked for.

#include "repository/download/download_state.h"
#include "repository/headers.h"

#include <cstdint>
#include <optional>
#include <string>

// A Content-Range value: "bytes 0-1023/4096", or "bytes */4096" for a range
// that the blob cannot satisfy (satisfied false, first and last 0).
struct content_range_t {
    bool satisfied = false;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t total = 0;
};
std::optional<content_range_t> parse_content_range(const std::string& text);

enum class answer_verdict_t {
    accept,   // the body is the bytes asked for
    drop,     // an error answer: its body is not the blob; the retry policy decides
    changed,  // another blob stands under the name now
    fail,     // not what was asked for, and asking again will not mend it
};

// What the first answer says of the blob.
struct blob_facts_t {
    uint64_t size = 0;
    std::string etag;
    std::string content_md5;  // base64, empty when the service stores none
    uint64_t chunk_size = 0;   // how the download is cut from here on
    uint64_t first_chunk = 0;  // what the first answer brings
};

struct first_answer_t {
    answer_verdict_t verdict = answer_verdict_t::drop;
    blob_facts_t blob;  // when accepted
};

// The answer to the first request, which asked for bytes 0 to chunk_size-1
// of a blob of unknown size (or, with `whole`, for the whole blob): a 206
// for exactly that range, a 200 carrying the whole blob (the range was
// ignored; it becomes one chunk), or a 416 for an empty blob.
first_answer_t judge_first_answer(long status, const header_map& headers, uint64_t chunk_size);

// The answer to a later request for bytes first..last of the blob that
// `known` describes: a 206 for exactly that range of the same blob.
answer_verdict_t judge_range_answer(long status, const header_map& headers, uint64_t first, uint64_t last,
                                    const download_state& known);
