// Module search and registration: the module list brought into line with the registrations and the detected units.
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <headendcommon/userlog.h>
#include <platform/files.h>
#include <zvkdb/RowOps.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

// cambiosCabecera is written from a signal handler, and only lock-free atomics may be touched
// there, so a blocking implementation stops the build.
static_assert(std::atomic<uint16_t>::is_always_lock_free, "cambiosCabecera is written by a signal handler");

void errorBD(const vornaldb::CDB* bd, int numero, int linea) {
    // A null database logs code 0.
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (%d). Code error : %d in file %s, line %d\n", numero,
               bd != nullptr ? bd->faultCode : 0, __FILE__, linea);
}

// An integer column; NULL or no text counts as 0.
int entero(const vornaldb::tSqlite2parent& columna) {
    // Text that atoi cannot read also gives 0.
    return columna.text != nullptr ? std::atoi(columna.text) : 0;
}

int slotDe(const std::string& host) { return getSlotNumberFromZvknetHost(host); }

std::string condicionMAC(const std::string& mac) { return " WHERE MAC LIKE " + vornaldb::sqlQuote(mac); }

// A deferred or discarded registration leaves a null place behind.
void descartar(std::vector<vornaldb::tRedesModulos*>& filas, size_t i) {
    // Nulling the place makes every later stage skip this row in the current pass. The row is read
    // again from the database on the next search.
    delete filas[i];
    filas[i] = nullptr;
}

}  // namespace

// Returns 1 on a successful query even when no row matches, with mac left empty. Returns 0 only
// when there is no database or on a query failure, so callers must check both the result and
// emptiness.
int tCabecera::getMACDeHost(const std::string& host, std::string& mac) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    std::vector<vornaldb::tMACHost*>* filas =
        vornaldb::tMACHost::select(bd, " WHERE Host LIKE " + vornaldb::sqlQuote(host), "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tMACHost::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    mac = filas->empty() ? "" : (*filas)[0]->MAC.toString();
    vornaldb::tMACHost::freeVector(filas);
    return 1;
}

// Same contract as getMACDeHost, with host empty when the MAC has no entry.
int tCabecera::getHostDeMAC(const std::string& mac, std::string& host) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    std::vector<vornaldb::tMACHost*>* filas = vornaldb::tMACHost::select(bd, condicionMAC(mac), "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tMACHost::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    host = filas->empty() ? "" : (*filas)[0]->Host.toString();
    vornaldb::tMACHost::freeVector(filas);
    return 1;
}

// False both when no detected unit is on the host and when the query fails.
bool tCabecera::existeModuloEnHost(const std::string& host) {
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return false;
    std::vector<vornaldb::tModulosCabecera*>* filas = vornaldb::tModulosCabecera::selectByHost(bd, host);
    if (bd->fault || filas == nullptr) {
        vornaldb::tModulosCabecera::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return false;
    }
    const bool existe = !filas->empty();
    vornaldb::tModulosCabecera::freeVector(filas);
    return existe;
}

int tCabecera::actualizaHostMACHost(const std::string& mac, const std::string& host) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    vornaldb::tMACHost fila;
    vornaldb::setText(fila.Host, host.c_str());
    // Sets Host on every MACHost row with this MAC.
    fila.updateWhere(bd, "WHERE MAC = " + vornaldb::sqlQuote(mac));
    if (bd->fault) {
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    return 1;
}

// The detected row's identity copied into the registration; a module found
// in another slot follows there in MACHost and the user log. True when the
// row is handled.
bool tCabecera::compararRegistro(tModulo& modulo, const vornaldb::tModulosCabecera& detectado,
                                 vornaldb::tRedesModulos& registro, std::string& host, int& slot, bool nuevo) {
    // If there is nothing to copy, the row counts as handled, and no database write happens.
    if (!modulo.compararRedesModulos(detectado, registro)) return true;
    const std::string mac = registro.MAC.toString();
    // The detected unit sits in another slot. The caller's host and slot are updated too, so its
    // later log lines and checks use the new slot.
    if (registro.Host.changed) {
        const int slotAntes = slot;
        host = registro.Host.toString();
        slot = slotDe(host);
        // The user log is sent only when MACHost was updated. For example, a move from slot 3 to
        // slot 5 logs old 3 and new 5.
        if (actualizaHostMACHost(mac, host) == 0) {
            logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Failed to update slot to %d on macHost %s", slot,
                       mac.c_str());
        } else {
            logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Updated slot to %d for module %s", slot, mac.c_str());
            thrift::userlogs::UserLogParameters parametros;
            parametros.parameters["moduleName"] = registro.HostName.toString();
            parametros.parameters["oldModuleSlot"] = std::to_string(slotAntes);
            parametros.parameters["newModuleSlot"] = std::to_string(slot);
            sendUserLogToMaster(thrift::userlogs::UserLogID::LOG_HEADEND_MODULE_MOVED, parametros, "HEADEND", 1000,
                                1000, 1000);
        }
    }
    vornaldb::CDB* bd = bdConfigGlobal.get();
    // The registration row is saved even when the MACHost update failed.
    registro.update(bd);
    if (bd->fault) {
        logMascara(MASCARA_INFO, LOG_WARNING,
                   nuevo ? "AM Stage 3: Failed to save RM data for %s/%d" : "AM Stage 3: Failed to update RM data for %s/%d",
                   mac.c_str(), slot);
        // A false result leaves manejada false, so the detected row keeps its Estado and
        // Modificado flags and is looked at again on the next search.
        return false;
    }
    logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 3: Updated RM data from MC for %s/%d", mac.c_str(), slot);
    return true;
}

// Stage 1: modules put into a slot registered to another module. False when
// the pass ends.
bool tCabecera::registroEtapa1(std::vector<vornaldb::tRedesModulos*>& filas, const std::string& macControlador) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    for (size_t i = 0; i < filas.size(); ++i) {
        vornaldb::tRedesModulos* fila = filas[i];
        // Stage 1 handles only rows in state 5.
        if (fila == nullptr || entero(fila->estado) != 5) continue;
        const std::string mac = fila->MAC.toString(), host = fila->Host.toString();
        const int slot = slotDe(host);
        if (mac == macControlador) {
            // The controller's own row cannot be moved or re-registered; a
            // request on it (the wizard asks an update of every module) is
            // left to stage 3, which marks it registered, rather than ending
            // every pass before the other modules are handled.
            logMascara(MASCARA_INFO, LOG_ERR, "AM Stage 1: %s/%d - Controller cannot reach this stage!", mac.c_str(),
                       slot);
            continue;
        }
        std::string macPrevia, hostPrevio;
        // Both lookups must succeed. Otherwise the row is dropped from this pass and retried on
        // the next search.
        if (getMACDeHost(host, macPrevia) == 0 || getHostDeMAC(mac, hostPrevio) == 0) {
            logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 1: Cannot get old/current host data for %s/%d. Defer processing",
                       mac.c_str(), slot);
            descartar(filas, i);
            continue;
        }
        // The module was registered in another slot. That registration is deleted, and every copy
        // of it among the loaded rows is dropped so that later stages do not act on it. A delete
        // failure ends the whole pass.
        if (!hostPrevio.empty() && hostPrevio != host) {
            logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 1: Clear %s/%d from RM. Moving to slot %d", mac.c_str(),
                       slotDe(hostPrevio), slot);
            if (!borrarRegistro(mac, hostPrevio)) return false;
            for (size_t j = 0; j < filas.size(); ++j)
                if (filas[j] != nullptr && filas[j]->MAC.toString() == mac && filas[j]->Host.toString() == hostPrevio)
                    descartar(filas, j);
        }
        // Any live object for the new MAC is torn down before the registration is rewritten.
        if (auto it = modulos.find(mac); it != modulos.end()) {
            logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 1: Clear %s old module object", mac.c_str());
            it->second->eliminarModulo(true);
            modulos.erase(it);
        }
        // Another MAC was registered on this host. Its global data is switched with this MAC, the
        // row is set to state 4 so that stage 2 handles it as an update in this same pass, and the
        // previous MAC's object is removed.
        if (!macPrevia.empty()) {
            if (cambiarMACDatosGlobales(mac, macPrevia) == 0) {
                logMascara(MASCARA_INFO, LOG_WARNING,
                           "AM Stage 1: Failed on data move from %s to %s on slot %d. Defer processing", mac.c_str(),
                           macPrevia.c_str(), slot);
                descartar(filas, i);
                continue;
            }
            logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 1: Changed %s RM entry to %s. Re-register keeping data",
                       macPrevia.c_str(), mac.c_str());
            vornaldb::setText(fila->estado, "4");
            if (auto it = modulos.find(macPrevia); it != modulos.end()) {
                logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 1: Clear %s module object", macPrevia.c_str());
                it->second->eliminarModulo(true);
                modulos.erase(it);
            }
        } else {
            logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 1: No original MAC. Set %s state to register", mac.c_str());
            // With no previous MAC, state 2 makes stage 3 register the module from scratch.
            vornaldb::setText(fila->estado, "2");
        }
        fila->update(bd);
        // A save failure is only logged, and the pass goes on with the row's new state in memory.
        if (bd->fault)
            logMascara(MASCARA_INFO, LOG_ERR, "AM Stage 1: Failed to save RM state (%i) for %s", entero(fila->estado),
                       mac.c_str());
    }
    return true;
}

// The registration of mac at host deleted; false (rolled back) on a fault.
bool tCabecera::borrarRegistro(const std::string& mac, const std::string& host) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    // Deletes only the row matching both MAC and host.
    vornaldb::tRedesModulos::deleteWhere(bd, "WHERE MAC = " + vornaldb::sqlQuote(mac) +
                                                 " AND Host = " + vornaldb::sqlQuote(host));
    if (bd->fault) {
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return false;
    }
    return true;
}

// Stage 2: registrations from scratch (3) and updates (4) asked.
bool tCabecera::registroEtapa2(std::vector<vornaldb::tRedesModulos*>& filas, const std::string& macControlador, uint8_t& cambiosModulos) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    for (size_t i = 0; i < filas.size(); ++i) {
        vornaldb::tRedesModulos* fila = filas[i];
        if (fila == nullptr) continue;
        const int estado = entero(fila->estado);
        // Stage 2 handles only rows in state 3 (registration) and state 4 (update).
        if (estado != 3 && estado != 4) continue;
        const std::string mac = fila->MAC.toString(), host = fila->Host.toString();
        const int slot = slotDe(host);
        if (mac == macControlador) {
            // The controller's own row cannot be moved or re-registered; a
            // request on it (the wizard asks an update of every module) is
            // left to stage 3, which marks it registered, rather than ending
            // every pass before the other modules are handled.
            logMascara(MASCARA_INFO, LOG_ERR, "AM Stage 2: %s/%d - Controller cannot reach this stage!", mac.c_str(),
                       slot);
            continue;
        }
        // A registration (3) moves to state 2, which stage 3 registers from scratch. An update (4)
        // moves to state 1, which stage 3 only tests.
        int nuevo = estado == 3 ? 2 : 1;
        const char* pedido = estado == 3 ? "Registration" : "Update";
        logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 2: %s/%d %s.", mac.c_str(), slot, pedido);
        // Stage 2 only clears an existing object. Without one, the row just gets its new state.
        if (auto it = modulos.find(mac); it != modulos.end()) {
            std::string hostPrevio;
            if (getHostDeMAC(mac, hostPrevio) == 0) {
                logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 2: Cannot get old host data for %s/%d %s. Defer processing",
                           mac.c_str(), slot, pedido);
                descartar(filas, i);
                continue;
            }
            // The module moved slots. Its old registration is deleted, and that row's label,
            // attenuation and input and output modes are copied into this row, marked changed so
            // the update writes them. The old row is dropped, and the state is forced to 1 so the
            // existing settings are kept.
            if (!hostPrevio.empty() && hostPrevio != host) {
                logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 2: Clear %s/%d from RM. Moving module to slot %d",
                           mac.c_str(), slotDe(hostPrevio), slot);
                if (!borrarRegistro(mac, hostPrevio)) return false;
                for (size_t j = 0; j < filas.size(); ++j) {
                    vornaldb::tRedesModulos* vieja = filas[j];
                    if (vieja == nullptr || j == i || vieja->MAC.toString() != mac || vieja->Host.toString() != hostPrevio)
                        continue;
                    using Par = std::pair<vornaldb::tSqlite2parent*, vornaldb::tSqlite2parent*>;
                    for (auto [de, a] : {Par{&vieja->LabelName, &fila->LabelName},
                                         Par{&vieja->Atenuacion, &fila->Atenuacion},
                                         Par{&vieja->ConfigModoEntrada, &fila->ConfigModoEntrada},
                                         Par{&vieja->ConfigModoSalida, &fila->ConfigModoSalida}}) {
                        vornaldb::setText(*a, de->text);
                        a->changed = true;
                    }
                    descartar(filas, j);
                }
                nuevo = 1;
            }
            // The removal flag is true only when the module will be registered from scratch (state
            // 2).
            it->second->eliminarModulo(nuevo == 2);
            modulos.erase(it);
            logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 2: %s/%d %s. Cleared existing module object", mac.c_str(),
                       slot, pedido);
        }
        vornaldb::setText(fila->estado, std::to_string(nuevo).c_str());
        fila->update(bd);
        if (bd->fault)
            logMascara(MASCARA_INFO, LOG_ERR, "AM Stage 2: Failed to save RM state (%i) for %s", nuevo, mac.c_str());
        // Every state 3 or 4 row reaching this point marks a module change, even if the save
        // failed.
        cambiosModulos = 1;
    }
    return true;
}

// Stage 3: every registration checked against the detected units, its
// module object created or tested. False when the pass ends.
bool tCabecera::registroEtapa3(std::vector<vornaldb::tRedesModulos*>& filas, const std::string& fwControlador, uint8_t& cambiosModulos) {
    vornaldb::CDB* config = bdConfigGlobal.get();
    vornaldb::CDB* temp = bdTempGlobal.get();
    for (size_t i = 0; i < filas.size(); ++i) {
        vornaldb::tRedesModulos* fila = filas[i];
        if (fila == nullptr) continue;
        const int estado = entero(fila->estado);
        std::string host = fila->Host.toString();
        const std::string mac = fila->MAC.toString();
        const bool master = entero(fila->Master) != 0;
        int slot = slotDe(host);
        // The base is truncated to 16 bits.
        const uint16_t base = static_cast<uint16_t>(entero(fila->Base));
        const int modelo = entero(fila->Modelo);

        std::vector<vornaldb::tModulosCabecera*>* detectados =
            vornaldb::tModulosCabecera::select(temp, condicionMAC(mac), "*");
        // A failed query is treated as not detected.
        if (temp->fault || detectados == nullptr) {
            errorBD(temp, 4, __LINE__);
            vornaldb::tModulosCabecera::freeVector(detectados);
            detectados = nullptr;
        }
        vornaldb::tModulosCabecera* detectado =
            detectados != nullptr && !detectados->empty() ? (*detectados)[0] : nullptr;
        // Frees the detected rows when the iteration ends by any path, including continue.
        struct Liberar {
            std::vector<vornaldb::tModulosCabecera*>* v;
            ~Liberar() { vornaldb::tModulosCabecera::freeVector(v); }
        } liberar{detectados};
        std::string hostDetectado;
        if (detectado == nullptr) {
            logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Module %s not detected", mac.c_str());
            moduloRegistradoAusente = true;
            // A change signalled meanwhile keeps its own value.
            uint16_t nada = 0;
            // Moves 0 to 2 only. A value stored by the signal handler since it was read is left as
            // it is, so a later search still rebuilds the detected units.
            cambiosCabecera.compare_exchange_strong(nada, 2);
        } else {
            hostDetectado = detectado->Host.toString();
            if (hostDetectado == host)
                logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 3: Module %s/%d detected OK", mac.c_str(), slot);
            else
                logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Module %s/%d detected on slot %d", mac.c_str(), slot,
                           slotDe(hostDetectado));
        }

        bool manejada = false;
        auto existente = modulos.find(mac);
        if (existente == modulos.end()) {
            // Objects are created by the plug-in of the row's model. An unknown model skips the
            // row, whose state stays as it is for the next search.
            auto plugIn = plugInManager.plugIns.find(static_cast<uint16_t>(modelo));
            if (plugIn == plugInManager.plugIns.end() || plugIn->second == nullptr) {
                logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Module %s/%d has unknown type %i. Skipping it",
                           mac.c_str(), slot, modelo);
                continue;
            }
            std::shared_ptr<tModulo> modulo = plugIn->second->create(base, mac, host, fila->Interfaz.toString());
            logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 3: %s/%d - Created module object %i", mac.c_str(), slot, modelo);
            modulo->cabecera = this;
            // The detected identity is copied before the object reads its data from the row, so
            // host and slot already hold the detected values.
            if (detectado != nullptr) manejada = compararRegistro(*modulo, *detectado, *fila, host, slot, true);
            modulo->actualizarDatosModulo(*fila);
            modulo->comprobarVersionFW(fwControlador);
            // A row in state 2 is registered outright. Any other state runs the registration test.
            // A failure skips the row without adding the object, so it is retried on the next
            // search.
            if (estado == 2) {
                if (modulo->registrarModulo(1) == 0) {
                    logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Failed to register %s/%d. Skipping it",
                               mac.c_str(), slot);
                    continue;
                }
                logMascara(MASCARA_INFO, LOG_NOTICE, "AM Stage 3: Module %s/%d registered OK", mac.c_str(), slot);
            } else if (!probarRegistro(*modulo, mac, slot)) {
                continue;
            }
            // The object enters modulos only after probarRegistro, so there it still counts as
            // new.
            modulos[mac] = modulo;
            cambiosModulos = 1;
            // The row marked Master becomes the controller, held both as a raw pointer and as a
            // shared owner.
            if (master) {
                moduloControlador = modulo.get();
                moduloControladorCompartido = modulo;
                logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 3: Controller module generated");
            }
        } else {
            tModulo& modulo = *existente->second;
            bool seguir = false, movido = false;
            if (detectado == nullptr) {
                // An undetected module is flagged as in another slot only when some other unit
                // occupies its registered host.
                const bool ocupado = existeModuloEnHost(host);
                if (ocupado)
                    logMascara(MASCARA_INFO, LOG_INFO,
                               "AM Stage 3: Module %s/%d not found, but its slot is occupied by another module",
                               mac.c_str(), slot);
                modulo.enOtroSlot = ocupado;
            } else if (hostDetectado == host) {
                modulo.enOtroSlot = false;
                logMascara(MASCARA_INFO, LOG_NOTICE, "AM Stage 3: Module %s/%d OK", mac.c_str(), slot);
                seguir = true;
            } else {
                // Detected on another host: if some registration claims that host, the module is
                // replacing that one, is flagged, and is not processed. Otherwise it is taken as
                // moved to a free slot and processed.
                const vornaldb::tRedesModulos* ocupante = nullptr;
                for (size_t j = 0; j < filas.size() && ocupante == nullptr; ++j)
                    if (filas[j] != nullptr && filas[j]->Host.toString() == hostDetectado) ocupante = filas[j];
                if (ocupante != nullptr) {
                    logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 3: Module %s/%d is replacing %s/%d", mac.c_str(), slot,
                               ocupante->MAC.toString().c_str(), slotDe(hostDetectado));
                    modulo.enOtroSlot = true;
                } else {
                    modulo.enOtroSlot = false;
                    logMascara(MASCARA_INFO, LOG_NOTICE, "AM Stage 3: Module %s/%d OK", mac.c_str(), slot);
                    seguir = movido = true;
                }
            }
            // An unchanged module is neither compared nor tested.
            if (seguir && !movido && detectado->FWVersion.toString() == modulo.fwVersion &&
                entero(detectado->Modificado) != 1)
                seguir = false;
            if (seguir) {
                manejada = compararRegistro(modulo, *detectado, *fila, host, slot, false);
                modulo.actualizarDatosModulo(*fila);
                modulo.comprobarVersionFW(fwControlador);
                if (!probarRegistro(modulo, mac, slot)) continue;
            }
        }

        // The row closed: compared, and registered.
        if (manejada) {
            // Runs only after a compararRegistro call that succeeded, so the detected row exists.
            // A failure here rolls back and ends the pass.
            vornaldb::setText(detectado->Estado, "0");
            vornaldb::setText(detectado->Modificado, "0");
            detectado->Estado.changed = detectado->Modificado.changed = true;
            detectado->update(temp);
            if (temp->fault) {
                errorBD(temp, 3, __LINE__);
                temp->Rollback();
                return false;
            }
        }
        // Any row above state 1 that reaches this point is stored as registered (1). This includes
        // the controller's row left by stages 1 and 2. A save failure is only logged.
        if (estado > 1) {
            vornaldb::setText(fila->estado, "1");
            fila->update(config);
            if (config->fault) errorBD(config, 4, __LINE__);
        }
    }
    return true;
}

// The registration test of a module object: false when the row is skipped.
bool tCabecera::probarRegistro(tModulo& modulo, const std::string& mac, int slot) {
    // A negative result skips the row, 0 means the registration is in order, and a positive result
    // re-registers the module.
    const int prueba = modulo.comprobarRegistro();
    if (prueba < 0) {
        logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Failed on %s/%d registration test. Skipping it", mac.c_str(),
                   slot);
        return false;
    }
    if (prueba == 0) {
        // Only a new object is started here; an existing one keeps its mode.
        if (modulos.find(mac) == modulos.end()) {
            logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 3: Module %s/%d started OK", mac.c_str(), slot);
            modulo.modoSincronizacion = 2;
        }
        return true;
    }
    // A positive test result re-registers with the same argument as a state-2 registration.
    if (modulo.registrarModulo(1) == 0) {
        logMascara(MASCARA_INFO, LOG_WARNING, "AM Stage 3: Failed on %s/%d re-registrationt. Skipping it", mac.c_str(),
                   slot);
        return false;
    }
    logMascara(MASCARA_INFO, LOG_INFO, "AM Stage 3: Module %s/%d registration fixed", mac.c_str(), slot);
    return true;
}

bool tCabecera::actualizaListaModulos(uint8_t& cambiosModulos) {
    // cambiosModulos is reset here, and set to 1 by the stages or by a removal in step C.
    cambiosModulos = 0;
    vornaldb::CDB* config = bdConfigGlobal.get();
    vornaldb::CDB* temp = bdTempGlobal.get();
    if (config == nullptr || temp == nullptr) return false;

    // A. The detected units when the headend changed, and the controller's
    // identity.
    if (uint16_t visto = cambiosCabecera.load(); visto != 0) {
        // The value read is compared on exchange, so a change signalled during the rebuild keeps
        // its value. A failure stores 2 only if nothing new arrived.
        if (actualizaModulosCabecera() == 0) {
            logMascara(MASCARA_INFO, LOG_ERR, "Error detectando los modulos de la cabecera");
            cambiosCabecera.compare_exchange_strong(visto, 2);
        } else {
            DeleteFile(FILE_UPGRADETASK_BASE_INFO);
            // A change signalled during the rebuild is kept for the next search.
            cambiosCabecera.compare_exchange_strong(visto, 0);
            // Writes 0 here; step C writes the value gathered from the linked modules.
            actualizaBackplaneEnTablaTRC(0);
        }
    }
    std::string macControlador, fwControlador;
    // With no controller object yet, the controller's MAC and firmware are taken from the detected
    // unit on the loopback interface.
    if (moduloControlador != nullptr) {
        macControlador = moduloControlador->mac;
        fwControlador = moduloControlador->fwVersion;
    } else {
        std::vector<vornaldb::tModulosCabecera*>* propias =
            vornaldb::tModulosCabecera::select(temp, " WHERE Interfaz LIKE " + vornaldb::sqlQuote("lo"), "*");
        struct Liberar {
            std::vector<vornaldb::tModulosCabecera*>* v;
            ~Liberar() { vornaldb::tModulosCabecera::freeVector(v); }
        } liberar{propias};
        // No loopback unit, or a failed query, ends the search.
        if (temp->fault || propias == nullptr || propias->empty()) return false;
        const vornaldb::tModulosCabecera& propia = *(*propias)[0];
        macControlador = propia.MAC.toString();
        fwControlador = propia.FWVersion.toString();
        if (!esVersionSemantica(fwControlador)) {
            logMascara(MASCARA_INFO, LOG_ERR, "Invalid master FW version: %s", fwControlador.c_str());
            return false;
        }
        // Once after every start, also when a previous run registered the
        // master: the headend type's defaults are written each time.
        if (!masterRegistrado || !cabeceraLista) {
            // A registration failure returns before the flags are set, so the next call tries
            // again.
            if (registrarBaseMaster(macControlador) == 0 || registrarModuloMaster(propia) == 0) return false;
            logMascara(MASCARA_INFO, LOG_NOTICE, "Module with MAC %s and model %s registered as master",
                       macControlador.c_str(), propia.Modelo.toString().c_str());
            if (crearDiSEqCPorDefecto() == 0)
                logMascara(MASCARA_INFO, LOG_WARNING,
                           "WARNING: No se ha podido inicializar la cabecera con los datos especificos para esta "
                           "cabecera");
            masterRegistrado = true;
            cabeceraLista = true;
        }
    }

    // B. The three stages over the registrations.
    {
        std::vector<vornaldb::tRedesModulos*>* leidas =
            vornaldb::tRedesModulos::select(config, " ORDER BY Master DESC, estado ASC", "*");
        if (config->fault || leidas == nullptr) {
            vornaldb::tRedesModulos::freeVector(leidas);
            errorBD(config, 3, __LINE__);
            config->Rollback();
            return false;
        }
        std::vector<vornaldb::tRedesModulos*>& filas = *leidas;
        // Cleared before stage 3, which sets it for any registered module not detected.
        moduloRegistradoAusente = false;
        // Short-circuit: a stage returning false skips the later stages. The rows are freed in
        // either case.
        const bool completo = registroEtapa1(filas, macControlador) &&
                              registroEtapa2(filas, macControlador, cambiosModulos) &&
                              registroEtapa3(filas, fwControlador, cambiosModulos);
        vornaldb::tRedesModulos::freeVector(leidas);
        if (!completo) return false;
    }
    // Stage 3 can skip the controller's row, for example for an unknown model or a failed test,
    // which leaves no controller.
    if (moduloControlador == nullptr) {
        // Repeating the stages would find the same rows: the next search
        // tries again.
        logMascara(MASCARA_INFO, LOG_ERR,
                   "actualizaListaModulos: no controller module could be created from the registrations; next search "
                   "retries");
        return false;
    }

    // C. Modules without a registration removed, the others' link checked.
    logMascara(MASCARA_INFO, LOG_DEBUG,
               "ActualizaListaModulos: Actualizando las versiones de modulos en memoria, y borramos los módulos que no "
               "contestan o ya no están registrados");
    logMascara(MASCARA_INFO, LOG_INFO, "NUMERO MODULOS MEMORIA %i", int(modulos.size()));
    uint16_t backplane = 0;
    for (auto it = modulos.begin(); it != modulos.end();) {
        tModulo& modulo = *it->second;
        logMascara(MASCARA_INFO, LOG_INFO, "MODULO %s", modulo.mac.c_str());
        std::vector<vornaldb::tRedesModulos*>* registro = vornaldb::tRedesModulos::select(config, condicionMAC(modulo.mac), "*");
        const bool fallo = config->fault || registro == nullptr;
        // A failed lookup counts as registered, so a database failure never removes a module.
        const bool registrado = fallo || !registro->empty();
        vornaldb::tRedesModulos::freeVector(registro);
        if (fallo) {
            errorBD(config, 4, __LINE__);
            ++it;
        } else if (registrado) {
            logMascara(MASCARA_INFO, LOG_DEBUG, "MODULO existe en redesModulos. Miramos si hay comunicacion");
            modulo.actualizarComunicacion(fwControlador);
            // Collects the database state bits of every module that remains registered.
            backplane |= modulo.estadoBD;
            ++it;
        } else {
            logMascara(MASCARA_INFO, LOG_INFO, "DELETING MODULE %s FROM THE HEADEND", modulo.mac.c_str());
            modulo.eliminarModulo(true);
            // erase returns the next iterator, so removing a module keeps the walk valid.
            it = modulos.erase(it);
            cambiosModulos = 1;
            // Removing a module also deletes the upgrade task's base info file, as after a
            // rebuild.
            DeleteFile(FILE_UPGRADETASK_BASE_INFO);
        }
    }
    actualizaBackplaneEnTablaTRC(backplane);
    logMascara(MASCARA_INFO, LOG_DEBUG, "fin actualizaListaModulos con cambiosModulos %i", int(cambiosModulos));
    return true;
}

}  // namespace vornal
