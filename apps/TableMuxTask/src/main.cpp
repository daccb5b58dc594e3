// TableMuxTask: the PSI/SI multiplexer of one output instance.
#include "tablemuxtask.h"

int main(int argc, char** argv) { return vornal::tablemuxtask::run(argc, argv); }
