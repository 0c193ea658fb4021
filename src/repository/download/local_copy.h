#pragma once

// Whether a file on this machine already is a listed blob, byte for byte,
// told without a request: a run that finds the package it would fetch
// already in place downloads nothing.

#include "repository/listing_page.h"

#include <filesystem>
#include <string>

// True when the regular file at `archive` holds exactly the bytes of the
// blob `blob_name` that `listed` describes (its size, ETag and stored MD5):
// - by the record kept in `known_folder` when velkin downloaded that blob
//   (the same ETag and size), whose XXH3-128 the file must give;
// - else by the MD5 the service stores for the blob, which the file must
//   give; the record is then written for the next time.
// False when nothing can tell (a blob without MD5 and no record of it, a
// listing without size or ETag) or the file cannot be read. Reads the file
// once at most.
bool is_listed_blob(const std::filesystem::path& archive, const std::string& blob_name, const listed_blob_t& listed,
                    const std::filesystem::path& known_folder);
