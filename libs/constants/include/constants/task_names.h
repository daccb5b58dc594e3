// Controller task group: the names of the controller loop's tasks, indexed
// by the loop's state number.
#ifndef VORNAL_CONSTANTS_TASK_NAMES_H
#define VORNAL_CONSTANTS_TASK_NAMES_H

#include <array>
#include <string>

namespace vornal {

inline const std::array<std::string, 10> TASK_NAMES{
    "BUSCAR_MODULOS",                  // 0
    "APLICAR_CONFIGURACION_CABECERA",  // 1
    "SINCRONIZAR_MODULOS",             // 2
    "GENERA_SENALIACION_SALIDA",       // 3
    "GENERATE_WEB_JSON",               // 4
    "CONFIGURAR_HORA",                 // 5
    "COMUNICACION_PHS",                // 6
    "REINICIAR_CONTROLADOR",           // 7
    "REINICIAR_MODULO",                // 8
    "SLEEP_CONTROLADOR"};              // 9

}  // namespace vornal

#endif  // VORNAL_CONSTANTS_TASK_NAMES_H
