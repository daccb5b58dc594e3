// Module-wide settings from the controller to the module's configModulo and
// configuracionWeb: its registration settings and label, the headend network
// settings and the country.
#include <cstdlib>
#include <vector>

#include <constants/platform.h>
#include <platform/files.h>
#include <zvkdb/RowOps.h>

#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

// Keyed on VERSION_REDES_MODULOS; it answers PASO_CAMBIO on every path but an abort, including
// when already synchronised or unregistered, so the pass cannot tell from it whether anything was
// written.
int sincronizacionDatos::actualizaConfigModuloyConfWeb() {
    logMascara(MASCARA_INFO, LOG_DEBUG, "actualizaConfigModuloyConfWeb: ******* VERSION REDES MODULOS: %i",
               versionesConfDB.getVersion(VERSION_REDES_MODULOS));
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_REDES_MODULOS});
    if (paso.sincronizado()) return PASO_CAMBIO;
    PasoSincronizacion::banner(
        "actualizaConfigModuloyConfWeb: ******* ConfigModulo, configuracionWeb     <<<---   Redes Modulos     *******");

    vornaldb::CDB* config = paso.controlador(3, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    // The registration row is found by MAC with LIKE; only the first row returned is used.
    filas::Lista<vornaldb::tRedesModulos> registro{
        vornaldb::tRedesModulos::select(config, " WHERE MAC LIKE " + vornaldb::sqlQuote(mac), "*")};
    if (registro.v == nullptr || config->fault) return paso.abortar(config, 3, AQUI);
    logMascara(MASCARA_INFO, LOG_DEBUG, "actualizaConfigModuloyConfWeb: listaRM : %d",
               static_cast<int>(registro.v->size()));
    // An unregistered module returns before paso.marcar() is reached, like every other early exit
    // here.
    if (registro.vacia()) {
        logMascara(MASCARA_INFO, LOG_WARNING,
                   "actualizaConfigModuloyConfWeb: The module is not registered or there have been an error when "
                   "inserting the module in redesModulos");
        return PASO_CAMBIO;
    }
    vornaldb::tRedesModulos& fila = *registro.primera();
    const std::string etiqueta = fila.LabelName.toString();

    // estado 1 on the registration row means its settings still have to be pushed; otherwise only
    // the label is taken and the version marked.
    if (filas::numero(fila.estado) == 1) {
        // The module is written first; the registration row's mark is
        // cleared only once the module holds the settings.
        XmlrpcClient* remoto = paso.modulo("ConfDB", 3, AQUI);
        if (remoto == nullptr) return PASO_ABORTA;
        filas::Lista<vornaldb::tConfigModulo> actual{vornaldb::tConfigModulo::selectAll(remoto)};
        if (actual.v == nullptr || remoto->fault) return paso.abortar(remoto, 3, AQUI);
        // A module with no configModulo row skips the mode comparison, but its label is still
        // written and the registration mark cleared.
        if (!actual.vacia()) {
            const vornaldb::tConfigModulo& c = *actual.primera();
            const uint16_t entrada = static_cast<uint16_t>(filas::numero(fila.ConfigModoEntrada));
            const uint16_t salida = static_cast<uint16_t>(filas::numero(fila.ConfigModoSalida));
            // The proxy's modes change as soon as a difference is seen, before the write below, so
            // they stay changed even if that write fails; an output mode change also requests an
            // FPGA check.
            const bool entradaDistinta = filas::numero(c.ConfigModoEntrada) != entrada;
            const bool salidaDistinta = filas::numero(c.ConfigModoSalida) != salida;
            if (entradaDistinta && modulo != nullptr) modulo->configModoEntrada = entrada;
            if (salidaDistinta && modulo != nullptr) {
                modulo->configModoSalida = salida;
                modulo->pedirCheckFPGASOC();
            }
            // A different attenuation alone also triggers the write; all three values are then
            // written from the registration row's text, with an empty condition.
            if (entradaDistinta || salidaDistinta || filas::numero(c.Atenuacion) != filas::numero(fila.Atenuacion)) {
                vornaldb::tConfigModulo nueva;
                vornaldb::setText(nueva.ConfigModoEntrada, fila.ConfigModoEntrada.text);
                vornaldb::setText(nueva.ConfigModoSalida, fila.ConfigModoSalida.text);
                vornaldb::setText(nueva.Atenuacion, fila.Atenuacion.text);
                nueva.updateWhere(remoto, "");
                if (paso.fallo(remoto, 3, AQUI)) return PASO_ABORTA;
                if (modulo != nullptr) modulo->actualizarDatosModulo(fila);
            }
        }
        // The label goes into the configuracionWeb row named KEY_IDENTIFICACION_EQUIPO on every
        // push, whether or not the modes differed.
        vornaldb::tConfiguracionWeb web;
        vornaldb::setText(web.valor, etiqueta.c_str());
        web.updateWhere(remoto, "WHERE nombre = " + vornaldb::sqlQuote(KEY_IDENTIFICACION_EQUIPO));
        if (paso.fallo(remoto, 3, AQUI)) return PASO_ABORTA;

        // Only estado is meant to be written: the key is set to pick the row but marked unchanged.
        vornaldb::tRedesModulos marca;
        vornaldb::setText(marca.idRedMod, fila.idRedMod.text);
        marca.idRedMod.changed = false;
        vornaldb::setText(marca.estado, "0");
        marca.update(config);
        if (paso.fallo(config, 3, AQUI)) return PASO_ABORTA;
    }

    // The proxy's label follows the registration row on every completed run, pushed or not.
    if (modulo != nullptr) modulo->labelName = etiqueta;
    paso.marcar();
    // The upgrade-task info file is removed each time this step completes, never on an early
    // return.
    DeleteFile(FILE_UPGRADETASK_BASE_INFO);
    PasoSincronizacion::cierre(
        "actualizaConfigModuloyConfWeb: ------- ConfigModulo, configuracionWeb     <<<---   Redes Modulos      -------, "
        "RM version :%d  ",
        paso.version());
    return PASO_CAMBIO;
}

// Copies seven headend network settings from the first RedesCabecera row into the module's
// configModulo with updateAll, then clears that row's estado; its PASO_CAMBIO raises
// cambioDatosRed in the pass.
int sincronizacionDatos::actualizaDatosRed() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_REDES_CABECERA});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner("actualizaDatosRed: ******* ConfigModulo     <<<---   Redes  Cabecera        *******");

    vornaldb::CDB* config = paso.controlador(4, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tRedesCabecera> redes{vornaldb::tRedesCabecera::select(config, "", "*")};
    if (redes.v == nullptr || config->fault) return paso.abortar(config, 4, AQUI);
    // With no network row nothing is written to the module and paso.marcar() is not reached.
    if (redes.vacia()) {
        logMascara(MASCARA_INFO, LOG_ERR, "Error, no se encuentra la RED en la BBDD");
        return PASO_NADA;
    }
    const vornaldb::tRedesCabecera& red = *redes.primera();

    XmlrpcClient* remoto = paso.modulo("ConfDB", 5, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    vornaldb::tConfigModulo nueva;
    vornaldb::setText(nueva.EITpfschedule, red.EITpfschedule.text);
    vornaldb::setText(nueva.CI_TV_Type, red.CI_TV_Type.text);
    vornaldb::setText(nueva.LG_comp_VSecure, red.LG_comp_VSecure.text);
    vornaldb::setText(nueva.Block_PIDs, red.Block_PIDs.text);
    vornaldb::setText(nueva.Decrypt_PIDs, red.Decrypt_PIDs.text);
    vornaldb::setText(nueva.CellID, red.CellID.text);
    vornaldb::setText(nueva.TTL, red.TTL.text);
    nueva.updateAll(remoto);
    if (paso.fallo(remoto, 5, AQUI)) return PASO_ABORTA;

    // Written only after the module accepted the settings; the key picks the row and only estado,
    // set to 0, is meant to change.
    vornaldb::tRedesCabecera marca;
    vornaldb::setText(marca.idRed, red.idRed.text);
    marca.idRed.changed = false;
    vornaldb::setText(marca.estado, "0");
    marca.update(config);
    if (paso.fallo(config, 4, AQUI)) return PASO_ABORTA;

    paso.marcar();
    PasoSincronizacion::cierre("actualizaRed: ------- ConfigModulo  <<<---  Redes  Cabecera    -------, version :%d ",
                               paso.version());
    return PASO_CAMBIO;
}

// Sends the KEY_CODTIMEZONE value of configuracionWebGlobal as the module's codPais; the
// controller is read before the module is contacted, so a missing setting answers PASO_NADA
// without reaching it, and PASO_CAMBIO makes the pass request a new NIT.
int sincronizacionDatos::actualizaPais() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_PAIS_CABECERA});
    if (paso.sincronizado()) {
        logMascara(MASCARA_INFO, LOG_INFO, "No ha cambiado version");
        return PASO_NADA;
    }
    PasoSincronizacion::banner("******* Pais ConfiguracionWebGlobal    --->>>   configModulo        *******");

    vornaldb::CDB* config = paso.controlador(4, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<vornaldb::tConfiguracionWebGlobal> ajustes{vornaldb::tConfiguracionWebGlobal::select(
        config, "WHERE Nombre LIKE " + vornaldb::sqlQuote(KEY_CODTIMEZONE), "*")};
    if (ajustes.v == nullptr || config->fault) return paso.abortar(config, 4, AQUI);
    if (ajustes.vacia()) {
        logMascara(MASCARA_INFO, LOG_WARNING, "No se encuentra %s en configuracionWebGlobal", KEY_CODTIMEZONE.c_str());
        return PASO_NADA;
    }

    XmlrpcClient* remoto = paso.modulo("ConfDB", 4, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    vornaldb::tConfigModulo nueva;
    vornaldb::setText(nueva.codPais, ajustes.primera()->valor.text);
    nueva.updateAll(remoto);
    if (paso.fallo(remoto, 4, AQUI)) return PASO_ABORTA;

    paso.marcar();
    PasoSincronizacion::cierre(
        "------- Pais ConfiguracionWebGlobal    --->>>   configModulo         -------, version : %d, actualizaciones : %d",
        paso.version(), 1);
    return PASO_CAMBIO;
}

}  // namespace vornal
