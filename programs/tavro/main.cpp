/*
 * Hands the arguments to run_main and exits with its result.
 */
#include "tavro/cli/main.hpp"

int main(int argc, char** argv) { return tavro::cli::run_main(argc, argv); }
