#include "cli/command.h"

int main(int argc, char* argv[])
{
    return velkin_main(argc, argv);
}
