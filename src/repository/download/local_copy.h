#pragma once

// Whether a file on this machine already is a listed blob, byte for byte,
// told without a request: a run that finds the package it would fetch
// already in place downloads nothing.

#include "repository/download/archive_record.h"
#include "repository/listing_page.h"

#include <filesystem>
#include <functional>
#include <string>

// True when the regular file at `archive` holds exactly the bytes of the
// blob `blob_name` that `listed` describes (its size, ETag and stored MD5):
// - by the record kept in `known_folder` when velkin downloaded or checked
//   that blob (the same ETag and size): without reading the file when it
//   still has the identity the record keeps, else when its XXH3-128 is the
//   recorded one;
// - else by the MD5 the service stores for the blob, which the file must
//   give.
// A file read is recorded for the next time with its identity, taken
// before it was read and kept only when the file still has it after
// (identity_across). False when nothing can tell (a blob without MD5 and no
// record of it, a listing without size or ETag), the file changed while it
// was read or cannot be read. Reads the file once at most, asking `stop` before every MiB; once
// it says true, throws std::runtime_error "Interrupted".
bool is_listed_blob(const std::filesystem::path& archive, const std::string& blob_name, const listed_blob_t& listed,
                    const std::filesystem::path& known_folder, const std::function<bool()>& stop = {});
