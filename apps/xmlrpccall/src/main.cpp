// xmlrpccall host interfaz Metodo [arguments...]
#include "xmlrpccall.h"

int main(int argc, char** argv) { return vornal::xmlrpccall(argc, argv); }
