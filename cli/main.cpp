/*
 * Passes arguments and environment to korvel::cli::main and returns its status.
 */
#include "cli/app.hpp"

int main(int argc, char** argv, char** envp) { return korvel::cli::main(argc, argv, envp); }
