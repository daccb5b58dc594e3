// esclavo: the module's slave agent, serving the controller over XML-RPC.
#include "proceso.h"

int main(int argc, char** argv) { return vornal::runEsclavo(argc, argv); }
