// rfemit: the RF output daemon of a module.
#include "rfemit.h"

int main(int argc, char** argv) { return vornal::rfemit::run(argc, argv); }
