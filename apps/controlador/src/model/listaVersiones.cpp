// The table version list: read and synchronised versions by table name.
#include "listaVersiones.h"

#include <stdexcept>

#include "filas.h"
#include "globales.h"

namespace vornal {

namespace {

// Used by the plain getters and setters: the unknown name is logged at debug level. The warning
// variant below omits the name.
void fueraDeRango(const std::string& nombre, const std::out_of_range& e) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "%s Out of Range error: %s", nombre.c_str(), e.what());
}

void fueraDeRangoAviso(const std::out_of_range& e) {
    logMascara(MASCARA_INFO, LOG_WARNING, "Out of Range error: %s", e.what());
}

}  // namespace

// at() throws std::out_of_range for a name that is not in the map, and the throw is caught here.
// An unknown name therefore returns 0, the same value as a table synchronised at version 0.
int listaVersiones::getVersion(const std::string& nombre) {
    try {
        return at(nombre)->sincronizada;
    } catch (const std::out_of_range& e) {
        fueraDeRango(nombre, e);
        return 0;
    }
}

void listaVersiones::setVersion(const std::string& nombre, int v) {
    try {
        at(nombre)->sincronizada = v;
    } catch (const std::out_of_range& e) {
        fueraDeRango(nombre, e);
    }
}

void listaVersiones::setVersionLeida(const std::string& nombre, int v) {
    try {
        at(nombre)->leida = v;
    } catch (const std::out_of_range& e) {
        fueraDeRango(nombre, e);
    }
}

// Example: after invalidarVersion, sincronizada is -2 and leida is 5, so this gives false until
// marcarSincronizada copies 5 across.
bool listaVersiones::isSincronizada(const std::string& nombre) {
    try {
        const version& v = *at(nombre);
        return v.leida == v.sincronizada;
    } catch (const std::out_of_range& e) {
        fueraDeRangoAviso(e);
        return false;
    }
}

void listaVersiones::marcarSincronizada(const std::string& nombre) {
    try {
        version& v = *at(nombre);
        v.sincronizada = v.leida;
    } catch (const std::out_of_range& e) {
        fueraDeRangoAviso(e);
    }
}

// Unless the read version is also -2, isSincronizada is false from now on, which makes the table
// count as pending again.
void listaVersiones::invalidarVersion(const std::string& nombre) { setVersion(nombre, -2); }

// Every row goes through setVersionLeida. A row whose name is not already in the map is logged at
// debug level and dropped, never inserted.
void listaVersiones::cargarVersiones(const std::vector<vornaldb::tVersiones*>& filas) {
    for (const vornaldb::tVersiones* fila : filas) {
        std::string nombre = textoColumna(fila->Nombre);
        int v = static_cast<int>(enteroColumna(fila->Version));
        logMascara(MASCARA_INFO, LOG_DEBUG, "Versiones id : %s, version %d", nombre.c_str(), v);
        setVersionLeida(nombre, v);
    }
}

// The MAC is only logged. Rows of different modules that carry the same name overwrite one
// another, and the last row read wins.
void listaVersiones::cargarVersionesModulos(const std::vector<vornaldb::tVersionesModulos*>& filas) {
    for (const vornaldb::tVersionesModulos* fila : filas) {
        std::string nombre = textoColumna(fila->Nombre);
        int v = static_cast<int>(enteroColumna(fila->Version));
        logMascara(MASCARA_INFO, LOG_DEBUG, "Versiones Modulos id : %s, version %d, MAC : %s",
                   nombre.c_str(), v, textoColumna(fila->MAC).c_str());
        setVersionLeida(nombre, v);
    }
}

}  // namespace vornal
