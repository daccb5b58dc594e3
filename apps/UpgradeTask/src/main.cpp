// UpgradeTask: the headend's software updater on the master unit.
#include "upgradetask.h"

int main(int argc, char** argv) { return vornal::updater::runUpgradeTask(argc, argv); }
