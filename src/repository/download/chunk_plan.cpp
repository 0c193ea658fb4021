#include "repository/download/chunk_plan.h"

#include <algorithm>

namespace {

// `bytes` cut into chunks of one size, at most `largest`, that fill whole
// waves of `streams` requests, `already` of the first wave's being out
// already: as few waves as hold them, so that no stream waits idle while
// the last wave runs. In whole 64 KiB, never below 1 MiB (or `largest` when
// that is less).
uint64_t wave_chunk(uint64_t bytes, uint64_t streams, uint64_t already, uint64_t largest)
{
    constexpr uint64_t granule = uint64_t{64} << 10;
    const uint64_t smallest = std::min<uint64_t>(uint64_t{1} << 20, largest);
    if (streams < 2)
        return largest;  // one stream is never idle
    const uint64_t waves = chunk_count(chunk_count(bytes, largest) + already, streams);
    const uint64_t chunks = waves * streams - already;
    const uint64_t share = chunk_count(bytes, std::max<uint64_t>(chunks, 1));
    const uint64_t rounded = chunk_count(share, granule) * granule;
    return std::clamp(rounded, smallest, largest);
}

}  // namespace

std::vector<uint64_t> staggered_lengths(uint64_t size, int streams, uint64_t largest)
{
    constexpr uint64_t granule = uint64_t{64} << 10;
    constexpr uint64_t least_step = uint64_t{256} << 10;
    if (streams < 2 || largest == 0)
        return {};
    const auto s = static_cast<uint64_t>(streams);
    // Steps of `step` bytes up to s of them, `middle` chunks of s steps,
    // then the steps down: size = step * s * (s + 1 + middle).
    const uint64_t middle = std::max<uint64_t>(chunk_count(size, largest), s + 1) - (s + 1);
    uint64_t step = size / (s * (s + 1 + middle));
    step = step > granule ? step / granule * granule : step;
    if (step < least_step || step * s > largest)
        return {};
    std::vector<uint64_t> lengths;
    for (uint64_t k = 1; k <= s; ++k)
        lengths.push_back(k * step);
    const uint64_t rest = size - step * s * (s + 1);
    lengths.insert(lengths.end(), static_cast<size_t>(rest / (step * s)), step * s);
    for (uint64_t k = s; k >= 1; --k)
        lengths.push_back(k * step);
    // What the rounding left over, less than one chunk: with the last one,
    // fetched among the first as part of the blob's tail.
    const uint64_t left = rest % (step * s);
    if (left > 0 && step + left <= largest)
        lengths.back() += left;
    else if (left > 0)
        lengths.push_back(left);
    return lengths;
}

uint64_t planned_chunk_size(uint64_t size, uint64_t first, int streams, uint64_t largest)
{
    if (size <= first || streams < 2)
        return largest;
    return wave_chunk(size - first, static_cast<uint64_t>(streams), 1, largest);
}

bool listed_in_full(const listed_blob_t& listed)
{
    return listed.size.has_value() && !listed.etag.empty();
}

std::optional<download_state> plan_from_listing(const listed_blob_t& listed, int streams, uint64_t largest)
{
    if (!listed_in_full(listed) || streams < 1 || largest == 0 ||
        chunk_count(*listed.size, largest) > max_chunks)
        return std::nullopt;
    download_state state;
    // The steps pay off where the MD5 waits on the bytes' order.
    const std::vector<uint64_t> steps =
        listed.content_md5.empty() ? std::vector<uint64_t>() : staggered_lengths(*listed.size, streams, largest);
    const uint64_t chunk = wave_chunk(std::max<uint64_t>(*listed.size, 1), static_cast<uint64_t>(streams), 0, largest);
    if (steps.empty() || !state.plan_lengths(*listed.size, steps))
        state.plan(*listed.size, chunk, chunk);
    state.etag = listed.etag;
    state.content_md5 = listed.content_md5;
    return state;
}

bool kept_download_fits(const download_state& kept, const listed_blob_t& listed)
{
    if (!kept.known || !listed_in_full(listed))
        return true;
    return kept.etag == listed.etag && kept.size == *listed.size;
}
