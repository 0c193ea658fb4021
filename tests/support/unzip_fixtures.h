#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Small archives of the kinds unzip reads in its own way, each with what
// velkin places from it in an installation folder, under umask 022. Where
// `as_unzip` is set, that is what `unzip -n -j ARCHIVE -d DIR` places too
// (each was checked by hand against unzip 6.0).
struct unzip_fixture {
    std::string what;
    std::string archive;  // its bytes
    // name -> "file <octal mode> <content>" or "link <target>"; the archive
    // itself and velkin's own .velkin-* names left out.
    std::map<std::string, std::string> placed;
    std::vector<std::string> warnings;  // "%I" stands for the installation folder
    std::string failure;                // "%I" likewise; empty when it succeeds
    std::string why;                    // the line after the failure's
    bool as_unzip = false;
};

std::vector<unzip_fixture> unzip_fixtures();
// Those of compression methods (Deflate64, and methods velkin does not
// read): a part of unzip_fixtures().
std::vector<unzip_fixture> method_fixtures();

// What `dir` holds, described as unzip_fixture::placed does (without the
// file named `archive_name`).
std::map<std::string, std::string> placed_in(const std::filesystem::path& dir, const std::string& archive_name = "");

// What `action` throws: its message and, for an explained_error, its why();
// empty when it throws nothing.
struct failure_told {
    std::string message, why;
};
failure_told failure_and_why(const std::function<void()>& action);

// How a run that placed into `install_dir` (which may hold the archive as
// `archive_name`) differs from `fixture`: its failure, the line after it,
// what it placed and what it said; empty when in every way as expected.
std::string differences(const unzip_fixture& fixture, const failure_told& failure,
                        const std::vector<std::string>& warnings, const std::filesystem::path& install_dir,
                        const std::string& archive_name = "");

// The process's umask set for one scope.
class scoped_umask {
public:
    explicit scoped_umask(unsigned mask);
    ~scoped_umask();
    scoped_umask(const scoped_umask&) = delete;
    scoped_umask& operator=(const scoped_umask&) = delete;

private:
    unsigned m_old;
};
