#include "repository/retry_policy.h"

#include <gtest/gtest.h>

struct retry_case {
    bool transport_completed;
    long status;
    int attempts_made;
    bool retry;
};

TEST(ShouldRetry, FollowsTheDefaultPolicy)
{
    const retry_case cases[] = {
        {false, 0, 1, true},    {false, 0, 3, true},   {false, 0, 4, false},
        {true, 408, 1, true},   {true, 500, 1, true},  {true, 503, 3, true},  {true, 503, 4, false},
        {true, 599, 1, true},   {true, 501, 1, false}, {true, 505, 1, false}, {true, 404, 1, false},
        {true, 403, 1, false},  {true, 400, 1, false}, {true, 409, 1, false}, {true, 429, 1, false},
        {true, 200, 1, false},  {true, 206, 1, false}, {true, 304, 1, false}, {true, 499, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(should_retry(c.transport_completed, c.status, c.attempts_made), c.retry)
            << "completed=" << c.transport_completed << " status=" << c.status << " attempts=" << c.attempts_made;
}

