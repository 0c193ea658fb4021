#include "cli/target.h"

#include "cli/utils.h"

std::string get_ostype()
{
    return prompt_for_parameter("Enter OS type", {"windows", "debian", "redhat"});
}

std::string get_arch()
{
    return prompt_for_parameter("Enter CPU architecture", {"x64", "arm64"});
}
