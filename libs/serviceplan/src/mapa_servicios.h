// Lookup and removal of one service object in a services multimap (other services may share its key).
#pragma once

#include "serviceplan/registros.h"

namespace vornal {
namespace serviceplan {

inline bool contieneServicio(const tMapaServicios& mapa, int32_t clave, const tServicioPtr& servicio) {
    auto rango = mapa.equal_range(clave);
    for (auto it = rango.first; it != rango.second; ++it)
        if (it->second == servicio) return true;
    return false;
}

// Removes the entries of that object under the key; true when there was one.
inline bool quitarServicio(tMapaServicios& mapa, int32_t clave, const tServicioPtr& servicio) {
    bool quitado = false;
    auto rango = mapa.equal_range(clave);
    for (auto it = rango.first; it != rango.second;) {
        if (it->second == servicio) {
            it = mapa.erase(it);
            quitado = true;
        } else {
            ++it;
        }
    }
    return quitado;
}

}  // namespace serviceplan
}  // namespace vornal
