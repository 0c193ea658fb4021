#pragma once

// Why a transfer brought no answer, in plain words: what became of the
// connection, and whose it was (the blob service's, the proxy's, or this
// machine's trust store).

#include "diagnosis/endpoint_parts.h"
#include "diagnosis/failure_facts.h"

#include <optional>
#include <string>

// The line that says why, when the transport's end tells it.
std::optional<std::string> transport_reason(const failure_facts& facts);
