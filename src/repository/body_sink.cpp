/*
 * Takes only 2xx bodies by default; the headers play no part.
 */
#include "repository/body_sink.h"

body_sink::verdict_t body_sink::accept(long status, const header_map&)
{
    return status >= 200 && status < 300 ? verdict_t::take_body : verdict_t::drop_body;
}
