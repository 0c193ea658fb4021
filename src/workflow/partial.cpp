#include "workflow/partial.h"

#include "repository/url.h"
#include "files/placement.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

const char* const partial_folder_name = ".velkin-partial";

namespace {

const char* const record_header = "velkin partial download 1";

// A file name for the blob: names may hold "/" and run past NAME_MAX.
std::string entry_key(const std::string& blob_name)
{
    uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (unsigned char c : blob_name) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char key[17];
    (void)std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    return key;
}

std::optional<std::string> percent_decode(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return decoded;
}

bool read_number(std::istream& in, uint64_t& value)
{
    std::string word;
    if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
        word.size() > 19)
        return false;
    value = std::stoull(word);
    return true;
}

// "key value" on a line of its own; the value may be empty.
bool read_field(std::istream& in, const std::string& key, std::string& value)
{
    std::string line;
    if (!std::getline(in, line) || line.compare(0, key.size() + 1, key + " ") != 0)
        return false;
    value = line.substr(key.size() + 1);
    return true;
}

std::runtime_error unusable_folder(const fs::path& folder, int error)
{
    return std::runtime_error("Cannot keep partial downloads in " + folder.string() + ": " + std::strerror(error));
}

}  // namespace

std::string format_partial_record(const std::string& blob_name, const download_state& state)
{
    std::string text = std::string(record_header) + "\n";
    text += "name " + percent_encode(blob_name, true) + "\n";
    text += "size " + std::to_string(state.size) + "\n";
    text += "etag " + percent_encode(state.etag, false) + "\n";
    text += "md5 " + percent_encode(state.content_md5, false) + "\n";
    text += "chunk " + std::to_string(state.chunk_size) + "\n";
    text += "done";
    for (uint64_t done : state.chunk_done)
        text += " " + std::to_string(done);
    return text + "\n";
}

std::optional<download_state> parse_partial_record(const std::string& text, const std::string& blob_name)
{
    std::istringstream in(text);
    std::string header, name, size, etag, md5, chunk, done;
    if (!std::getline(in, header) || header != record_header || !read_field(in, "name", name) ||
        !read_field(in, "size", size) || !read_field(in, "etag", etag) || !read_field(in, "md5", md5) ||
        !read_field(in, "chunk", chunk) || !std::getline(in, done) || done.compare(0, 4, "done") != 0)
        return std::nullopt;
    std::string rest;
    if (std::getline(in, rest) || !in.eof())
        return std::nullopt;  // anything after the last line
    const auto decoded_name = percent_decode(name);
    const auto decoded_etag = percent_decode(etag);
    const auto decoded_md5 = percent_decode(md5);
    if (!decoded_name || *decoded_name != blob_name || !decoded_etag || decoded_etag->empty() || !decoded_md5)
        return std::nullopt;

    download_state state;
    std::istringstream size_in(size), chunk_in(chunk), done_in(done.substr(4));
    uint64_t blob_size = 0, chunk_size = 0;
    std::string extra;
    if (!read_number(size_in, blob_size) || size_in >> extra || !read_number(chunk_in, chunk_size) ||
        chunk_in >> extra || chunk_size == 0)
        return std::nullopt;
    // As many chunks as the line has numbers, counted before any is kept.
    const uint64_t chunks = chunk_count(blob_size, chunk_size);
    std::vector<uint64_t> done_bytes;
    for (uint64_t value = 0; done_bytes.size() < chunks && read_number(done_in, value);)
        done_bytes.push_back(value);
    if (done_bytes.size() != chunks || chunks > max_chunks || done_in >> extra)
        return std::nullopt;
    state.plan(blob_size, chunk_size);
    state.chunk_done = std::move(done_bytes);
    for (size_t i = 0; i < state.chunk_done.size(); ++i)
        if (state.chunk_done[i] > state.chunk_length(i))
            return std::nullopt;
    state.etag = *decoded_etag;
    state.content_md5 = *decoded_md5;
    return state;
}

partial_download::partial_download(fs::path folder, const std::string& blob_name)
    : m_folder(std::move(folder)), m_blob_name(blob_name)
{
    std::error_code ignored;
    fs::create_directory(m_folder, ignored);
    const std::string key = entry_key(blob_name);
    m_part = m_folder / (key + ".part");
    m_record = m_folder / (key + ".state");
    m_lock = m_folder / (key + ".lock");

    // The lock file goes when its holder is done; a lock taken on a file
    // already unlinked would guard nothing, so go again.
    for (int tries = 0;; ++tries) {
        m_lock_fd = ::open(m_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_lock_fd < 0 && errno == ENOENT && tries < 10) {
            fs::create_directory(m_folder, ignored);  // another run just removed it, empty
            continue;
        }
        if (m_lock_fd < 0)
            throw unusable_folder(m_folder, errno);
        if (::flock(m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(m_lock_fd);
            if (error == EWOULDBLOCK)
                throw std::runtime_error("Another velkin run is downloading " + blob_name);
            throw unusable_folder(m_folder, error);
        }
        struct stat held {}, named {};
        if (::fstat(m_lock_fd, &held) == 0 && ::stat(m_lock.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            break;
        ::close(m_lock_fd);
    }

    std::ifstream record(m_record, std::ios::binary);
    std::stringstream text;
    text << record.rdbuf();
    if (auto loaded = parse_partial_record(text.str(), blob_name)) {
        // The bytes it speaks of must still be there.
        uint64_t written_end = 0;
        for (size_t i = 0; i < loaded->chunk_done.size(); ++i)
            if (loaded->chunk_done[i] > 0)
                written_end = i * loaded->chunk_size + loaded->chunk_done[i];
        const auto part_size = fs::file_size(m_part, ignored);
        if (!ignored && part_size >= written_end)
            m_state = std::move(*loaded);
    }
}

partial_download::~partial_download()
{
    std::error_code ignored;
    if (!m_committed) {
        if (m_state.known && !m_state.etag.empty()) {
            save();
        } else {
            fs::remove(m_part, ignored);
            fs::remove(m_record, ignored);
        }
    }
    ::unlink(m_lock.c_str());  // while still holding it
    ::close(m_lock_fd);
    ::rmdir(m_folder.c_str());  // only when nothing else is kept there, and never a link
}

void partial_download::save()
{
    std::error_code ignored;
    if (!m_state.known || m_state.etag.empty()) {
        fs::remove(m_record, ignored);
        return;
    }
    // Another run may read it at any moment: all of it or none of it.
    const fs::path temporary = m_record.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << format_partial_record(m_blob_name, m_state);
        out.close();
        if (out.fail()) {
            fs::remove(temporary, ignored);
            return;  // no record: the next run starts afresh
        }
    }
    fs::rename(temporary, m_record, ignored);
    if (ignored)
        fs::remove(temporary, ignored);
}

void partial_download::commit_to(const fs::path& archive)
{
    std::error_code moved;
    fs::rename(m_part, archive, moved);
    if (moved == std::errc::cross_device_link) {
        copy_into_place(m_part, archive, true);  // the folder leads to another file system
        fs::remove(m_part, moved);
    } else if (moved) {
        throw fs::filesystem_error("cannot rename", m_part, archive, moved);
    }
    m_committed = true;
    std::error_code ignored;
    fs::remove(m_record, ignored);
}
