// CiCamTask: the module's common-interface task (see README.md for its layers).
#include "task/cicamtask.h"

int main(int argc, char** argv) { return cicamtask_main(argc, argv); }
