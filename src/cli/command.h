#pragma once

// The usage text: the help screen and the grammar of the command line.
extern const char* const docopt_usage;

// Parses the arguments after the program name (argv[1] to argv[argc-1])
// and runs the command. Returns the exit status: 0 for a completed command,
// 1 for a failed download-product. Help and arguments that do not fit the
// grammar end the process inside the parser (statuses 0 and 255).
int do_main(int argc, const char* const argv[]);

// The program: without arguments it first asks which command to run.
int velkin_main(int argc, const char* const argv[]);
