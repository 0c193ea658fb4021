#include "unpack/entry_modes.h"

#include <sys/stat.h>

namespace {

// Host systems, from the high byte of "version made by".
constexpr unsigned fat = 0;
constexpr unsigned vms = 2;
constexpr unsigned unix_host = 3;
constexpr unsigned atari = 5;
constexpr unsigned qdos = 12;
constexpr unsigned acorn = 13;
constexpr unsigned beos = 16;
constexpr unsigned tandem = 17;
constexpr unsigned theos = 18;
constexpr unsigned atheos = 30;

constexpr unsigned dos_read_only = 0x01;
constexpr unsigned dos_folder = 0x10;

unsigned host_of(const archive_entry& entry)
{
    return entry.version_made_by >> 8;
}

unsigned unix_mode(const archive_entry& entry)
{
    return entry.external_attributes >> 16;
}

bool keeps_unix_modes(unsigned host)
{
    switch (host) {
    case vms: case unix_host: case atari: case qdos: case acorn: case beos: case tandem: case theos: case atheos:
        return true;
    default:
        return false;
    }
}

// PKZIP for Unix marks its entries as made on FAT yet stores a Unix mode:
// taken when its owner bits say what the DOS attributes say.
bool agrees_with_dos_attributes(const archive_entry& entry)
{
    const unsigned dos = entry.external_attributes & 0xFF;
    const unsigned owner = 0400 | ((dos & dos_read_only) ? 0 : 0200) | ((dos & dos_folder) ? 0100 : 0);
    return (unix_mode(entry) & 0700) == owner;
}

}  // namespace

std::optional<unsigned> permission_bits(const archive_entry& entry)
{
    const unsigned host = host_of(entry);
    const unsigned mode = unix_mode(entry);
    // A zero mode says nothing: some writers leave it so.
    if (mode == 0 || !(keeps_unix_modes(host) || (host == fat && agrees_with_dos_attributes(entry))))
        return std::nullopt;
    return mode & 0777;
}

bool is_symbolic_link(const archive_entry& entry)
{
    switch (host_of(entry)) {
    case vms: case unix_host: case atari: case beos: case atheos:
        return S_ISLNK(unix_mode(entry));
    default:
        return false;
    }
}
