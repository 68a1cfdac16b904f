/*
 * Hands the command-line arguments to the program's shared entry point.
 */
#include "app/program.hpp"

int main(int argc, char** argv) {
    return mirl_desktop::app::main(argc, argv);
}
