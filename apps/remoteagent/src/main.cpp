// The remote management daemon's entry point.
#include "remoteagent.h"

int main(int argc, char** argv) { return vornal::runRemoteAgent(argc, argv); }
