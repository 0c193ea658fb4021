#pragma once

#include <filesystem>
#include <optional>
#include <string>

// A fresh directory under the system temporary directory, removed with
// all its content when the scope ends, also when an assertion failed.
class scoped_temp_dir {
public:
    scoped_temp_dir();
    ~scoped_temp_dir();
    scoped_temp_dir(const scoped_temp_dir&) = delete;
    scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class scoped_env {
public:
    scoped_env(std::string name, std::optional<std::string> value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// A file system of `type` ("tmpfs", "ramfs") mounted at `where` for one
// scope (which needs root), unmounted on every way out of it; tests that
// need one skip when mounted() says it could not be had.
class scoped_mount {
public:
    scoped_mount(const std::filesystem::path& where, const std::string& type, const std::string& options);
    ~scoped_mount();
    scoped_mount(const scoped_mount&) = delete;
    scoped_mount& operator=(const scoped_mount&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::filesystem::path m_where;
    bool m_mounted = false;
};

// A small tmpfs.
class scoped_tmpfs : public scoped_mount {
public:
    scoped_tmpfs(const std::filesystem::path& where, const std::string& options)
        : scoped_mount(where, "tmpfs", options)
    {
    }
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
