/*
 * Runs runVsecureKeys and exits with its returned status.
 */
#include "vsecurekeys.h"

int main(int argc, char** argv) { return vornal::vsecure::runVsecureKeys(argc, argv); }
