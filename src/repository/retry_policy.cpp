#include "repository/retry_policy.h"

bool should_retry(bool transport_completed, long http_status, int attempts_made)
{
    if (attempts_made >= max_request_attempts)
        return false;
    if (!transport_completed)
        return true;
    if (http_status >= 200 && http_status < 300)
        return false;
    return http_status == 408 || (http_status >= 500 && http_status != 501 && http_status != 505);
}
