// Slave method group: the XML-RPC method names of the module slave agent.
// The agent registers its handlers under these names and the clients send
// them, so both sides always agree.  The names marked "not served" have no
// handler on the agent.
//
// VORNAL_SLAVE_METHOD_CONSTANTS(X) calls X(name, value) for every name in
// declaration order.
#ifndef VORNAL_CONSTANTS_SLAVE_METHODS_H
#define VORNAL_CONSTANTS_SLAVE_METHODS_H

#include <string>

#define VORNAL_SLAVE_METHOD_CONSTANTS(X) \
    X(METHOD_CHANGES, "Changes") \
    X(METHOD_GET_TABLE, "GetTable") \
    X(METHOD_EXEC_QUERY, "ExecQuery") \
    X(METHOD_WR_FICHERO_TABLAS_SI, "wrFicheroTablasSI") \
    X(METHOD_RD_FICHERO_RESUMEN, "RdFicheroResumen") \
    X(METHOD_RD_FICHERO_TABLAS_SI, "RdFicheroTablasSI") \
    X(METHOD_ACTUALIZA_IDENTIFICACION, "ActualizaIdentificacion") \
    X(METHOD_ACTUALIZAR_PERMISOS_CAM, "ActualizarPermisosCAM") /* not served */ \
    X(METHOD_FIN_MANTENIMIENTO, "FinMantenimiento") /* not served */ \
    X(METHOD_RECIBIR_XML_MMI, "RecibirXMLMMI") /* not served */ \
    X(METHOD_RECIBIR_ARCHIVO, "RecibirArchivo") \
    X(METHOD_BORRAR_ARCHIVO, "BorrarArchivo") \
    X(METHOD_ENVIAR_ORDEN_MMI, "EnviarOrdenMMI") /* not served */ \
    X(METHOD_SINTONIZAR_CANAL_SAT, "SintonizarCanalSat") \
    X(METHOD_SINTONIZAR_CANAL_TERR, "SintonizarCanalTerr") \
    X(METHOD_CHECK_SINCRONIZADO, "CheckSincronizado") \
    X(METHOD_CONFIG_REGISTRO_ESCLAVO, "ConfigRegistroEsclavo") /* not served */ \
    X(METHOD_RESET_FACTORY_ESCLAVO, "ResetFactoryEsclavo") \
    X(METHOD_EJECUTAR_SCRIPT, "EjecutarScript") \
    X(METHOD_INIT_INPUT_SCAN, "InitInputScan") \
    X(METHOD_STATUS_INPUT_SCAN, "StatusInputScan") \
    X(METHOD_CANCEL_INPUT_SCAN, "CancelInputScan") \
    X(METHOD_GET_SCAN_REPORT, "getScanReport") \
    X(METHOD_RESET_CAM, "resetCAM") /* not served */ \
    X(METHOD_ACTUALIZA_REFRESCO_WEB, "ActualizaRefrescoWeb") \
    X(METHOD_GET_ALARMAS_ESTADO_CONTROLADOR, "GetAlarmasEstadoControlador") \
    X(METHOD_GENERATE_JSON_WEB, "Generate_JSON_WEB") \
    X(METHOD_CHANGE_FPGA_SOC, "Change_FPGA_SOC") \
    X(METHOD_GET_FPGA_SOC, "get_FPGA_SOC") \
    X(METHOD_RD_HORA, "RdHora") \
    X(METHOD_UPDATE_NTP, "UpdateNTP") \
    X(METHOD_CONFIGURE_SAP, "configureSAP")

#define VORNAL_DEFINE_STRING_CONSTANT(name, value) inline const std::string name{value};

namespace vornal {
VORNAL_SLAVE_METHOD_CONSTANTS(VORNAL_DEFINE_STRING_CONSTANT)
}  // namespace vornal

#endif  // VORNAL_CONSTANTS_SLAVE_METHODS_H
