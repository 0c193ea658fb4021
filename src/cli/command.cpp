#include "cli/command.h"

#include "cli/console.h"
#include "cli/interruption.h"
#include "cli/target.h"
#include "cli/utils.h"
#include "cli/version.h"
#include "text/explained_error.h"
#include "text/printable.h"
#include "workflow/selection.h"

#include <docopt/docopt.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

const char* const docopt_usage =
    "\n"
    "Velkin v" VELKIN_VERSION "\n"
    R"(
Usage:
  velkin download-product [--ostype=<type>] [--arch=<type>] [--latest] [--overwrite]
  velkin download-product [--ostype=<type>] [--arch=<type>] --package=<name>... [--overwrite]
  velkin download-product [--ostype=<type>] [--arch=<type>] --list
  velkin --version
  velkin --help

Commands:
  download-product Download a licensed software.
                   The OS type can be passed with --ostype=(windows|debian|redhat).

Options:
  --ostype=<type>                   OS type (windows|debian|redhat)
  --arch=<type>                     CPU architecture (x64|arm64)
  --latest                          Uses the latest version of the product.
  --package=<name>                  Downloads the named package (repeatable).
  --list                            Lists the packages for scripts, one a line.
  --overwrite                       Replaces files already in ~/corvane.
  -v --version                      Show version.
  -h --help                         Show this screen.
)";

namespace {

const char* const command_name = "download-product";

int download_product(std::map<std::string, docopt::value>& args)
{
    interruption_scope interruptible;
    terminal_console terminal;
    // One session for the whole run; the settings are read when the target
    // has been checked.
    repository_session session(read_repository_settings, [] { return interrupting_signal() != 0; },
                               terminal.console().warn);
    try {
        const bool latest = args["--latest"].asBool();
        const bool overwrite = args["--overwrite"].asBool();
        const bool list = args["--list"].asBool();
        const std::vector<std::string> names = args["--package"].asStringList();
        const std::string arch = args["--arch"] ? args["--arch"].asString() : get_arch();
        const std::string ostype = args["--ostype"] ? args["--ostype"].asString() : get_ostype();
        if (list) {
            std::cout << format_script_list(gather_packages(session, ostype, arch)) << std::flush;
            // A script must not take a list cut short for a whole one.
            if (!std::cout)
                throw std::runtime_error("Failed to write the package list");
        } else if (!names.empty()) {
            install_named_products(session, ostype, arch, names, terminal.console(), overwrite);
        } else {
            install_product(session, ostype, arch, latest, terminal.console(), overwrite);
        }
        // A signal that came when no step was left to notice it still ends the run as one.
        if (interrupting_signal() != 0)
            throw std::runtime_error("Interrupted");
        return 0;
    } catch (const std::exception& error) {
        std::cout.flush();
        if (const int signal = interrupting_signal()) {
            std::cerr << "Interrupted" << std::endl;
            return 128 + signal;
        }
        // Messages may quote names from the service or the archive.
        std::cerr << "\nFail to download product: " << printable_name(error.what()) << std::endl;
        // Then, when it is known, why: told by the failure itself, or by
        // what the service's answers showed.
        const auto* explained = dynamic_cast<const explained_error*>(&error);
        if (explained && !explained->why().empty())
            std::cerr << printable_name(explained->why()) << std::endl;
        else if (!explained)
            for (const auto& line : session.explain_failure())
                std::cerr << printable_name(line) << std::endl;
        return 1;
    }
}

}  // namespace

int do_main(int argc, const char* const argv[])
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    auto args = docopt::docopt(docopt_usage, arguments, true, "", false);

    if (args["--version"].asBool()) {
        std::cout << "v" VELKIN_VERSION << std::flush;
        return 0;
    }
    if (args[command_name].asBool())
        return download_product(args);
    return 0;
}

int velkin_main(int argc, const char* const argv[])
{
    if (argc > 1)
        return do_main(argc, argv);
    std::string answer;
    {
        interruption_scope interruptible;
        try {
            answer = prompt_for_parameter("Enter command to run", {command_name});
        } catch (const std::exception&) {
            std::cerr << "Interrupted" << std::endl;
            return 128 + interrupting_signal();
        }
    }
    // Any letter case is accepted at the question; the parser wants the name as listed.
    if (string_equal(answer, command_name))
        answer = command_name;
    const char* const arguments[] = {argc > 0 ? argv[0] : "velkin", answer.c_str()};
    return do_main(2, arguments);
}
