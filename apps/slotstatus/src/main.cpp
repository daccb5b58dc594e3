// slotstatus: the module status tool.
#include "slotstatus.h"

int main(int argc, char** argv) { return vornal::slotstatus::run(argc, argv); }
