#include "lib/run.hpp"

int main(int argc, char** argv) { return tavvel_lib::run(argc, argv); }
