/*
 * Exposes the controller status as an XML-RPC method whose handler takes a code and a text from
 * estadoControladorActual and returns them as an (int, string) pair; dispatch::guarded turns any
 * exception into a fault.
 */
#include "EstadoControlador.h"

#include <constants/slave_methods.h>

#include "collector.h"

namespace vornal {

namespace {

xmlrpc_value* doGetAlarmasEstadoControlador(xmlrpc_env* env, xmlrpc_value*, void*, void*)
{
    return dispatch::guarded(env, "GetAlarmasEstadoControlador", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "GetAlarmasEstadoControlador");
        std::string text;
        const int code = estadoControladorActual(text);
        return dispatch::finish(env, xmlrpc_build_value(env, "(is)", code, text.c_str()),
                                __FILE__, __LINE__);
    });
}

}  // namespace

std::string CGetAlarmasEstadoControlador::getName() { return METHOD_GET_ALARMAS_ESTADO_CONTROLADOR; }
xmlrpc_method2 CGetAlarmasEstadoControlador::getHandler() { return &doGetAlarmasEstadoControlador; }

}  // namespace vornal
