// The headend network's state row TempRedesCabecera, shown by the web.
#include <cstdio>

#include <zvkdb/CSqlite3.h>
#include <zvkdb/Tables.h>

#include "globales.h"
#include "network.h"

namespace vornal {

void tNetwork::actualizarTempRedesCabecera() {
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return;
    vornaldb::tTempRedesCabecera fila;
    auto poner = [](vornaldb::tSqlite2parent& columna, uint16_t valor) {
        char texto[8];
        std::snprintf(texto, sizeof texto, "%hu", valor);
        vornaldb::setText(columna, texto);
    };
    poner(fila.fk_idRed, idRed);
    poner(fila.estadoNIT, estadoNIT);
    poner(fila.alarmaNIT, alarmaNIT);
    poner(fila.estadoSDT, estadoSDT);
    poner(fila.alarmaSDT, alarmaSDT);
    poner(fila.estadoTOT, estadoTOT);
    poner(fila.estadoBackplane, estadoBackplane);
    fila.updateWhere(bd, "WHERE fk_idRed = " + std::to_string(idRed));
    if (bd->fault) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (4). Code error : %d in file %s, line %d\n",
                   bd->faultCode, __FILE__, __LINE__);
        return;
    }
    // Created on first use: only when the update itself changed no row.
    auto* local = dynamic_cast<vornaldb::CSqlite3*>(bd);
    if (local != nullptr && sqlite3_changes(local->db) == 0) fila.insert(bd);
}

}  // namespace vornal
