// controlador: the headend's controller process on the master module.
#include <curl/curl.h>

#include "controlador_proceso.h"

int main(int argc, char** argv) {
    // Once, before any thread: the reports' REST requests run on threads of
    // their own.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int salida = vornal::runControlador(argc, argv);
    curl_global_cleanup();
    return salida;
}
