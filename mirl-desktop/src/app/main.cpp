#include "app/program.hpp"

int main(int argc, char** argv) {
    return mirl_desktop::main(argc, argv);
}
