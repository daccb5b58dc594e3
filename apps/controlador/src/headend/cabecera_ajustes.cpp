// The configuration settings of configuracionWebGlobal: the two readers and
// the two writers the reports, the wizard and the module search use.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sqlite3.h>

#include <zvkdb/CSqlite3.h>
#include <zvkdb/Tables.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

using Filas = std::vector<vornaldb::tConfiguracionWebGlobal*>;

// The rows of that setting, null (logged) when there are none or the read
// failed.
std::unique_ptr<Filas, void (*)(Filas*)> leerAjuste(const std::string& nombre) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    std::unique_ptr<Filas, void (*)(Filas*)> filas(
        bd != nullptr ? vornaldb::tConfiguracionWebGlobal::selectByNombre(bd, nombre) : nullptr,
        vornaldb::tConfiguracionWebGlobal::freeVector);
    if (filas && (bd->fault || filas->empty())) filas.reset();
    if (!filas) logMascara(MASCARA_INFO, LOG_ERR, "No existe valor de %s", nombre.c_str());
    return filas;
}

}  // namespace

int32_t tCabecera::getValorConfiguracionWebEntero(const std::string& nombre, int32_t porDefecto) {
    auto filas = leerAjuste(nombre);
    if (!filas) return porDefecto;
    const char* texto = (*filas)[0]->valor.text;
    if (texto == nullptr) return 0;
    errno = 0;
    long long v = std::strtoll(texto, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool tCabecera::getValorConfiguracionWebTexto(const std::string& nombre, std::string& valor) {
    auto filas = leerAjuste(nombre);
    if (!filas) return false;
    const char* texto = (*filas)[0]->valor.text;
    valor = texto != nullptr ? texto : "NULL";
    return true;
}

int tCabecera::setValorConfiguracionWeb(const std::string& nombre, const std::string& valor) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    vornaldb::tConfiguracionWebGlobal fila;
    vornaldb::setText(fila.valor, valor.c_str());
    fila.updateWhere(bd, "WHERE nombre = " + vornaldb::sqlQuote(nombre));
    if (bd->fault) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database. Code error : %d in file %s, line %d\n",
                   bd->faultCode, "cabecera", __LINE__);
        return 0;
    }
    // Only existing settings are updated: one the database lacks keeps no
    // value, and says so.
    auto* local = dynamic_cast<vornaldb::CSqlite3*>(bd);
    if (local != nullptr && sqlite3_changes(local->db) == 0)
        logMascara(MASCARA_ERRORES, LOG_WARNING, "El ajuste %s no existe en configuracionWebGlobal: valor no guardado",
                   nombre.c_str());
    return 1;
}

int tCabecera::setValorConfiguracionWebEntero(const std::string& nombre, int32_t valor) {
    return setValorConfiguracionWeb(nombre, std::to_string(valor));
}

}  // namespace vornal
