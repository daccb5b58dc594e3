// controlador: the headend's controller process on the master module.
#include "controlador_proceso.h"

int main(int argc, char** argv) { return vornal::runControlador(argc, argv); }
