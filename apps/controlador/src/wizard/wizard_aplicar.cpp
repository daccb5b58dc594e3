// The wizard configuration applied in one transaction of the configuration
// database: time zone, audio language, networks, DiSEqC positions and the
// service recalculation.
#include <zvkdb/Tables.h>

#include "cabecera_default.h"
#include "model/globales.h"
#include "wizard_filas.h"

namespace vornal {

namespace {

// Wait time in milliseconds passed to execQuery on each DELETE.
const int ESPERA_MS = 5000;

// The table writers' fault: logged, the transaction rolled back; 0.
int faltaTabla(vornaldb::CDB* bd, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
               bd->faultCode, "cabecera", linea);
    bd->Rollback();
    return 0;
}

// Empties the table; false on a fault.
bool vaciar(vornaldb::CDB* bd, const std::string& tabla) {
    // "WHERE 1" matches every row. The id out-parameter is not used afterwards. Success is judged
    // only by the fault flag that execQuery leaves set.
    int id = 0;
    bd->execQuery("DELETE FROM " + tabla + " WHERE 1", id, tabla, ESPERA_MS);
    return !bd->fault;
}

// Inserts the row; false on a fault.
template <class Fila>
bool insertar(vornaldb::CDB* bd, Fila& fila) {
    // Success needs both a non-negative result from insert and a clear fault flag.
    return fila.insert(bd) >= 0 && !bd->fault;
}

}  // namespace

int tCabecera::guardarZonaHorariaWizard() {
    // Stops at the first setValorConfiguracionWeb call that returns 0. Values already set are not
    // undone here; the caller's Rollback covers them.
    if (setValorConfiguracionWeb("idtimezone", jsonWizard->Idtimezone) == 0) return 0;
    if (setValorConfiguracionWeb("codtimezone", jsonWizard->Codtimezone) == 0) return 0;
    if (setValorConfiguracionWeb("subtimezone", jsonWizard->Subtimezone) == 0) return 0;
    return 1;
}

// The global audio language list is replaced by a single row holding the wizard's preferred
// language.
int tCabecera::guardarIdiomaWizard() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (!vaciar(bd, "AudioLanguageListGlobal")) return faltaTabla(bd, __LINE__);
    vornaldb::tAudioLanguageListGlobal fila;
    ponerTexto(fila.AudioCode, jsonWizard->idioma_preferente);
    if (!insertar(bd, fila)) return faltaTabla(bd, __LINE__);
    return 1;
}

// Empties RedesCabecera and then inserts one row per wizard network, in vector order. With no
// networks the table stays empty and the method still returns 1.
int tCabecera::guardarRedesWizard() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (!vaciar(bd, "RedesCabecera")) return faltaTabla(bd, __LINE__);
    vornaldb::tRedesCabecera fila;
    for (const sDatosRed& red : jsonWizard->redes) {
        ponerTexto(fila.NombreRed, red.network_name);
        ponerNumero(fila.NID, red.network_NID);
        ponerNumero(fila.ONID_Out, red.network_ONID);
        ponerNumero(fila.NIT_Patron, red.network_Nit_patron);
        ponerNumero(fila.Version_NIT_Patron, red.network_Version_nit_patron);
        ponerNumero(fila.Tipo_NIT_Patron, red.network_Tipo_NIT_patron);
        ponerNumero(fila.Auto_Service_List, red.network_Auto_service_list);
        ponerNumero(fila.LCN_Offset, red.network_Lcn_offset);
        ponerNumero(fila.LCN_Mode, red.network_Lcn_mode);
        ponerNumero(fila.Force_ServiceName, red.network_network_Force_servicename);
        // EITpfschedule, NIT_Version, NIT_Data_Source and Fixed_PMT_PID are fixed at 0, TTL at 3
        // and estado at 1 for every network. They are not taken from the wizard file.
        ponerNumero(fila.EITpfschedule, 0);
        ponerNumero(fila.NIT_Version, 0);
        ponerNumero(fila.NIT_Data_Source, 0);
        ponerNumero(fila.CI_TV_Type, red.network_Ci_Tv_type);
        ponerNumero(fila.LG_comp_VSecure, red.network_LG_comp_VSecure);
        ponerNumero(fila.Block_PIDs, red.network_Block_pids);
        ponerNumero(fila.Decrypt_PIDs, red.network_Decrypt_pids);
        ponerNumero(fila.CellID, red.Cell_ID);
        ponerNumero(fila.TTL, 3);
        ponerNumero(fila.Fixed_PMT_PID, 0);
        ponerNumero(fila.estado, 1);
        if (!insertar(bd, fila)) return faltaTabla(bd, __LINE__);
    }
    return 1;
}

int tCabecera::guardarDiSEqCWizard() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (!vaciar(bd, "DiSEqCGlobal")) return faltaTabla(bd, __LINE__);
    vornaldb::tDiSEqCGlobal fila;
    // One DiSEqCGlobal row per wizard position, each with Estado 1. escribirEntrada later reads
    // these rows back by Posicion, within the same transaction.
    for (const sDatosDiSEqC& posicion : jsonWizard->diseqc) {
        ponerTexto(fila.Nombre, posicion.nombre);
        ponerNumero(fila.Posicion, posicion.Posicion);
        ponerNumero(fila.Orbita, posicion.Orbita);
        ponerNumero(fila.Polaridad, posicion.Polaridad);
        ponerNumero(fila.Banda, posicion.Banda);
        ponerNumero(fila.Estado, 1);
        if (!insertar(bd, fila)) return faltaTabla(bd, __LINE__);
    }
    return 1;
}

// Order of steps: start the transaction, then zone and language, networks, DiSEqC, and the
// recalculation, then commit. Each step's key in the log document gets OK or FAIL. Missing
// database or wizard data returns 0 before any transaction is started.
int tCabeceraDefault::AplicarDatosConfiguracionCabecera() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr || !jsonWizard) return 0;
    bd->beginTransaction();
    if (bd->fault) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                   bd->faultCode, "cabecera", __LINE__);
        return 0;
    }

    logMascara(MASCARA_INFO, LOG_DEBUG, "AplicarDatosConfiguracionCabecera: Actualizamos configuracionWebGlobal");
    // The || stops early, so the language is not written when the zone fails. A table fault inside
    // guardarIdiomaWizard has already rolled back through faltaTabla before this Rollback runs.
    if (guardarZonaHorariaWizard() == 0 || guardarIdiomaWizard() == 0) {
        anotarLogWizard("Configuracion", "FAIL");
        bd->Rollback();
        return 0;
    }
    anotarLogWizard("Configuracion", "OK");

    logMascara(MASCARA_INFO, LOG_DEBUG, "AplicarDatosConfiguracionCabecera: Actualizamos RedesCabecera");
    if (guardarRedesWizard() == 0) {
        anotarLogWizard("ConfigRedes", "FAIL");
        bd->Rollback();
        return 0;
    }
    anotarLogWizard("ConfigRedes", "OK");

    logMascara(MASCARA_INFO, LOG_DEBUG, "AplicarDatosConfiguracionCabecera: Actualizamos DISEQC");
    if (guardarDiSEqCWizard() == 0) {
        anotarLogWizard("Diseqc", "FAIL");
        bd->Rollback();
        return 0;
    }
    anotarLogWizard("Diseqc", "OK");

    // Without a network there is no first output TSID: nothing is applied.
    if (jsonWizard->redes.empty()) {
        logMascara(MASCARA_INFO, LOG_ERR, "AplicarDatosConfiguracionCabecera: ERROR no network in the wizard, rollback");
        bd->Rollback();
        return 0;
    }
    logMascara(MASCARA_INFO, LOG_DEBUG,
               "AplicarDatosConfiguracionCabecera: Ejecutamos el recalculo con los datos del WIZARD");
    // The first network's network_TSID_inicio seeds the TSID counter, which gives each logical
    // output its TSID_Out in order.
    const int resultado = recalcularConfiguracionWizard(jsonWizard->redes.front().network_TSID_inicio);
    // A failed recalculation writes no "Recalculo" key; the log document shows only the steps that
    // succeeded.
    if (resultado == 0) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "AplicarDatosConfiguracionCabecera: ERROR configurando módulos SAT, rollback");
        bd->Rollback();
        return 0;
    }
    anotarLogWizard("Recalculo", "OK");
    logMascara(MASCARA_INFO, LOG_DEBUG, "AplicarDatosConfiguracionCabecera: OK, commit");
    // A commit fault is checked explicitly, so 0 is returned and "FINAL" is never marked OK.
    bd->Commit();
    if (bd->fault) {
        // A commit that did not land applied nothing.
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                   bd->faultCode, "cabecera", __LINE__);
        bd->Rollback();
        return 0;
    }
    anotarLogWizard("FINAL", "OK");
    // Returns the nonzero result of recalcularConfiguracionWizard, not 1.
    return resultado;
}

}  // namespace vornal
