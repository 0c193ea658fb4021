/*
 * Guards for tests: each constructor changes something outside the object (a directory, an
 * environment variable, a mount) and its destructor undoes it without reporting failures, so a
 * scope left by an exception cleans up as well. read_file() and write_file() move whole files as
 * raw bytes and throw when they cannot. The environment belongs to the whole process, so nested
 * scoped_env objects for one name must end in reverse order.
 */
#include "support/scoped.h"

#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

scoped_temp_dir::scoped_temp_dir()
{
    // Not the (possibly redirected) TMPDIR: tests change it.
    std::string pattern = "/tmp/velkin-test-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so afterwards pattern is the real path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

scoped_temp_dir::~scoped_temp_dir()
{
    std::error_code ignored;
    // Tests make folders unwritable; give the owner rights back first.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

scoped_env::scoped_env(std::string name, std::optional<std::string> value) : m_name(std::move(name))
{
    // Copied before the change below, which may invalidate the pointer getenv() gave.
    if (const char* old = std::getenv(m_name.c_str()))
        m_old = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

scoped_env::~scoped_env()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushed here because the destructor would swallow a late write error; a failed open shows
    // here too.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

scoped_mount::scoped_mount(const std::filesystem::path& where, const std::string& type, const std::string& options)
    : m_where(where)
{
    std::filesystem::create_directories(where);
    m_mounted = ::mount(type.c_str(), where.c_str(), type.c_str(), 0, options.c_str()) == 0;
}

scoped_mount::~scoped_mount()
{
    // MNT_DETACH takes the mount out of the tree even while something still uses it.
    if (m_mounted)
        ::umount2(m_where.c_str(), MNT_DETACH);
}
