// The controller's task loop: one step per call, the markers that restart or
// pause it, the next-task rule and the module walk.
#include <sys/resource.h>

#include <chrono>

#include <json-c/json.h>

#include <constants/firmware_announcement.h>
#include <constants/platform.h>
#include <constants/task_names.h>
#include <platform/boardtools.h>
#include <platform/files.h>
#include <zvkdb/CSqlite3.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

// The steps of the controller loop. siguienteTarea chains BUSCAR_MODULOS, then SINCRONIZAR_MODULOS
// (or APLICAR_CONFIGURACION_CABECERA when a wizard file waits), GENERA_SENALIACION_SALIDA,
// GENERATE_WEB_JSON, CONFIGURAR_HORA and COMUNICACION_PHS, then back to BUSCAR_MODULOS. The last
// three values are reached only through the markers and the pause step in ejecutarTarea. The value
// also indexes TASK_NAMES for the log.
enum Tarea : uint16_t {
    BUSCAR_MODULOS = 0,
    APLICAR_CONFIGURACION_CABECERA = 1,
    SINCRONIZAR_MODULOS = 2,
    GENERA_SENALIACION_SALIDA = 3,
    GENERATE_WEB_JSON = 4,
    CONFIGURAR_HORA = 5,
    COMUNICACION_PHS = 6,
    REINICIAR_CONTROLADOR = 7,
    REINICIAR_MODULO = 8,
    SLEEP_CONTROLADOR = 9,
};

// One nanosecond short of 11 s and 31 s, so with pasado's strict comparison a step runs once more
// than 10.999999999 s (or 30.999999999 s) have passed since its stamp.
const std::chrono::nanoseconds PERIODO_11S(10999999999LL);
const std::chrono::nanoseconds PERIODO_31S(30999999999LL);
// Six deletion tries with five 2 s waits between them, so a marker that will not go holds the loop
// for about 10 s.
const int INTENTOS_BORRADO = 6;
const int INTENTOS_WIZARD = 3;
const std::string RUTA_REBOOT = "/sbin/reboot";

// True when more than that period has passed since desde.
bool pasado(Instante desde, std::chrono::nanoseconds periodo) { return ahora() - desde > periodo; }

// Up to six deletions 2 s apart; true when the file is gone.
bool borrarConIntentos(const std::string& ruta) {
    // No sleep follows the last try, so six failures cost five waits (10 s), not six.
    for (int intento = 1; intento <= INTENTOS_BORRADO; ++intento) {
        if (DeleteFile(ruta)) return true;
        if (intento < INTENTOS_BORRADO) dormir(std::chrono::seconds(2));
    }
    return false;
}

// Only SQLite databases are checked; a null pointer or another CDB kind fails the dynamic_cast and
// is skipped.
void desbloquearBases() {
    for (vornaldb::CDB* bd : {bdConfigGlobal.get(), bdTempGlobal.get()})
        if (auto* sqlite = dynamic_cast<vornaldb::CSqlite3*>(bd)) sqlite->checkBDBlocked();
}

}  // namespace

uint16_t tCabecera::siguienteTarea(uint16_t t) {
    // Pending headend changes (cambiosCabecera equal to 1) or an unregistered master send every
    // step back to the module search, whatever t was.
    if (cambiosCabecera.load() == 1 || !masterRegistrado) {
        logMascara(MASCARA_INFO, LOG_NOTICE, "Cambios cabecera, pasamos a buscar modulos");
        return BUSCAR_MODULOS;
    }
    switch (t) {
    case BUSCAR_MODULOS:
        // A wizard file waiting is the request to apply it.
        return FileExists(FILE_WIZARD_CONFIG) ? APLICAR_CONFIGURACION_CABECERA : SINCRONIZAR_MODULOS;
    case SINCRONIZAR_MODULOS:
        return GENERA_SENALIACION_SALIDA;
    case GENERA_SENALIACION_SALIDA:
        return GENERATE_WEB_JSON;
    case GENERATE_WEB_JSON:
        return CONFIGURAR_HORA;
    case CONFIGURAR_HORA:
        return COMUNICACION_PHS;
    // Covers APLICAR_CONFIGURACION_CABECERA, COMUNICACION_PHS and any value outside the chain.
    default:
        return BUSCAR_MODULOS;
    }
}

// One loop step per call. The markers may first override tarea, then the task runs and sets tarea
// for the next call, then the tail logs memory, sleeps 1 s and unlocks the databases. The two
// restart tasks return before that tail.
void tCabecera::ejecutarTarea() {
    // Read once, so all three marker branches agree on whether a pause is asked.
    const bool pausaPedida = FileExists(MARK_STOP_CONTROLADOR);
    // A restart asked during a pause waits for the pause to end.
    if (tarea != REINICIAR_CONTROLADOR && !pausaPedida && FileExists(MARK_RESTART_CONTROLADOR)) {
        // Leaving a pause to restart removes the stopped marker made on entering it.
        if (tarea == SLEEP_CONTROLADOR) DeleteFile(MARK_CONTROLADOR_STOPPED);
        tarea = REINICIAR_CONTROLADOR;
        // The restart marker is deleted so it cannot trigger again; the result is ignored because
        // tarea is already REINICIAR_CONTROLADOR, which the condition above excludes.
        borrarConIntentos(MARK_RESTART_CONTROLADOR);
    } else if (tarea == SLEEP_CONTROLADOR) {
        // A stop marker removed from outside ends the pause at once, without the 31 s wait.
        if (!pausaPedida) {
            DeleteFile(MARK_CONTROLADOR_STOPPED);
            tarea = BUSCAR_MODULOS;
        }
    } else if (pausaPedida && tarea != REINICIAR_MODULO) {
        // A reboot asked because the pause could not be lifted is not paused
        // by that same marker.
        tarea = SLEEP_CONTROLADOR;
        // Stamps the pause start; the SLEEP_CONTROLADOR step lifts the pause itself only 31 s
        // after it.
        tPausa = ahora();
        createEmptyFile(MARK_CONTROLADOR_STOPPED);
    }

    if (tarea != ultimaTareaLog) {
        // The banner is logged only when the task changes, so a pause's repeated steps log it
        // once. A value outside TASK_NAMES gets an empty name.
        const char* nombre = tarea < TASK_NAMES.size() ? TASK_NAMES[tarea].c_str() : "";
        logMascara(MASCARA_INFO, LOG_NOTICE, "*****************\n");
        logMascara(MASCARA_INFO, LOG_NOTICE, "LOOP CONTROLADOR: %u %s\n", unsigned(tarea), nombre);
        logMascara(MASCARA_INFO, LOG_NOTICE, "*****************\n");
        ultimaTareaLog = tarea;
    }

    switch (tarea) {
    case BUSCAR_MODULOS:
        // The search runs at most once per ~11 s, but any nonzero cambiosCabecera forces it on
        // every pass.
        if (pasado(tBusquedaModulos, PERIODO_11S) || cambiosCabecera.load() != 0) {
            checkBasesConectadas();
            leerVersionesCabecera();
            logMascara(MASCARA_INFO, LOG_DEBUG, "actualizaListaModulos\n");
            uint8_t cambiosModulos = 0;
            if (!actualizaListaModulos(cambiosModulos)) {
                // A failed update restarts the period, unless headend changes are pending, which
                // force the search anyway.
                if (cambiosCabecera.load() == 0) tBusquedaModulos = ahora();
            } else {
                logMascara(MASCARA_INFO, LOG_DEBUG, "cambios_modulos %i", cambiosModulos);
                if (cambiosModulos != 0) {
                    // Changed modules force a health report and restamp the signalling, so output
                    // tables wait another ~11 s after the change.
                    forzarHealth = true;
                    tSenalizacion = ahora();
                }
            }
        }
        tarea = siguienteTarea(BUSCAR_MODULOS);
        break;
    case APLICAR_CONFIGURACION_CABECERA:
        logMascara(MASCARA_INFO, LOG_DEBUG, "APLICAR_CONFIGURACION_CABECERA\n");
        // The file is checked again because it may have gone since siguienteTarea saw it.
        if (pasado(tWizard, PERIODO_31S) && FileExists(FILE_WIZARD_CONFIG) && pasadaWizard()) {
            finAplicarConfiguracion();
            tarea = BUSCAR_MODULOS;
            // Putting the stamp back to program start lets the next search run without waiting out
            // the period, unless the program started less than 11 s ago.
            tBusquedaModulos = inicioPrograma;
            break;
        }
        tarea = siguienteTarea(APLICAR_CONFIGURACION_CABECERA);
        break;
    case SINCRONIZAR_MODULOS:
        logMascara(MASCARA_INFO, LOG_DEBUG, "Sincronizar Modulos");
        resetFactoryModulos();
        actualizaTablasModulos();
        tarea = siguienteTarea(SINCRONIZAR_MODULOS);
        break;
    case GENERA_SENALIACION_SALIDA:
        if (logActivo(MASCARA_SINCRO))
            logSys(LOG_DEBUG, "GENERA_SENALIZACION_SALIDA cambiosCabecera %i", int(cambiosCabecera.load()));
        // Signalling is skipped while changes are pending; otherwise it runs every ~11 s. The
        // input NIT summaries are refreshed first so the NITs are built from them.
        if (cambiosCabecera.load() != 1 && pasado(tSenalizacion, PERIODO_11S)) {
            actualizaListaNITEntradas();
            network.generarSDTs(modoVSecure);
            // The country as the configuration holds it now, so that a NIT
            // raised by a change of country (or by the wizard) is built
            // with the new one.
            setPaisCabecera();
            network.generarNITs(std::string(pais));
            generarTOTCabecera();
            generarSAPCabecera();
            tSenalizacion = ahora();
        }
        tarea = siguienteTarea(GENERA_SENALIACION_SALIDA);
        break;
    case GENERATE_WEB_JSON:
        // The flag is cleared only on success, so a failed JSON is tried again on each pass.
        if (flagGenerarJSONWeb) {
            if (generaJSONWeb())
                flagGenerarJSONWeb = false;
            else
                logMascara(MASCARA_INFO, LOG_ERR, "ERROR: No se ha podido generado el JSON para la web o JSON vacio.");
        }
        tarea = siguienteTarea(GENERATE_WEB_JSON);
        break;
    case CONFIGURAR_HORA:
        configurarHora();
        tarea = siguienteTarea(CONFIGURAR_HORA);
        break;
    case COMUNICACION_PHS:
        // Without a PHS connection, any pending firmware offer and its downloaded file are
        // dropped.
        if (!checkConexionPHS()) {
            firmwareVersion.clear();
            firmwareUrl.clear();
            firmwareMd5.clear();
            DeleteFile(FILE_OTA_DOWNLOAD_FW);
        } else if (checkIdentificacionMaster()) {
            phsPutHealth();
            const bool cambiado = phsConfigurationChanged();
            // exchange reads and clears the request in one step, so each installation check
            // request is used once.
            const bool pendiente = comprobarInstalacion.exchange(false);
            if (cambiado || pendiente) checkDatosInstalacion();
            comunicacionPHSCabecera();
        }
        tarea = siguienteTarea(COMUNICACION_PHS);
        break;
    case REINICIAR_CONTROLADOR:
        logMascara(MASCARA_INFO, LOG_INFO, "Restarting controlador ... ");
        // Sets salir and returns without the tail's sleep and unlock.
        salir = true;
        return;
    case REINICIAR_MODULO: {
        std::string salida;
        int estado = -1;
        if (runBoardTool(RUTA_REBOOT, {}, &salida, &estado) != 0)
            logSys(LOG_ERR, "reboot could not be started");
        // A reboot that does not take the board down is asked again later.
        dormir(std::chrono::seconds(5));
        return;
    }
    case SLEEP_CONTROLADOR:
        // While paused, each call sleeps 5 s plus nothing else. After 31 s the controller deletes
        // the stop marker itself, and if it cannot, the board is rebooted.
        if (!pasado(tPausa, PERIODO_31S)) {
            dormir(std::chrono::seconds(5));
        } else if (borrarConIntentos(MARK_STOP_CONTROLADOR)) {
            DeleteFile(MARK_CONTROLADOR_STOPPED);
            tarea = BUSCAR_MODULOS;
        } else {
            tarea = REINICIAR_MODULO;
        }
        break;
    default:
        tarea = BUSCAR_MODULOS;
        break;
    }

    struct rusage uso {};
    // ru_maxrss is the peak resident size, which Linux gives in kilobytes.
    getrusage(RUSAGE_SELF, &uso);
    logMascara(MASCARA_INFO, LOG_DEBUG, "memory usage (kb) %ld", uso.ru_maxrss);
    dormir(std::chrono::seconds(1));
    desbloquearBases();
}

// Builds a fresh JSON and log, reads and applies the wizard file, records each outcome, saves the
// log and frees both. The file is deleted on success or after the retries run out. Otherwise it
// stays, so a later pass tries again.
bool tCabecera::pasadaWizard() {
    jsonWizard = std::make_unique<zvk_json>();
    logWizard.reset(json_object_new_object());
    anotarLogWizard("INIT", "OK");
    bool correcto = false;
    if (!leerConfiguracionWizard()) {
        logMascara(MASCARA_INFO, LOG_ERR, "Error obteniendo los datos de configuración del archivo JSON");
        anotarLogWizard("LeidoArchivoJSON", "FAIL");
    } else {
        logMascara(MASCARA_INFO, LOG_INFO, "Configuración obtenida correctamente del archivo JSON");
        anotarLogWizard("LeidoArchivoJSON", "OK");
        // A nonzero result from AplicarDatosConfiguracionCabecera counts as success.
        correcto = AplicarDatosConfiguracionCabecera() != 0;
    }
    if (correcto) {
        logMascara(MASCARA_INFO, LOG_INFO, "Configuracion aplicada correctamente");
        anotarLogWizard("ResultadoWIZARD", "OK");
        intentosWizard = 0;
        DeleteFile(FILE_WIZARD_CONFIG);
    } else {
        anotarLogWizard("ResultadoWIZARD", "FAIL");
        // With the counter at 0, failures raise it to 1, 2 and 3. The fourth failure finds 3,
        // drops the file and resets the counter, so four failed passes in all.
        if (intentosWizard < INTENTOS_WIZARD) {
            ++intentosWizard;
            anotarLogWizard("IntentoWIZARD", 1);
            logMascara(MASCARA_INFO, LOG_WARNING,
                       "Warning: Impossible to apply the new headend configuration. Attempt %i/%i", intentosWizard,
                       INTENTOS_WIZARD);
        } else {
            anotarLogWizard("IntentoWIZARDFINAL", "FAIL");
            logMascara(MASCARA_INFO, LOG_ERR, "ERROR: Impossible to apply the new headend configuration. ABORTING");
            intentosWizard = 0;
            DeleteFile(FILE_WIZARD_CONFIG);
        }
    }
    // A log that cannot be saved only warns; the result still follows the configuration.
    if (guardarLogWizard() == 0)
        logMascara(MASCARA_INFO, LOG_WARNING, "WARNING: Impossible to save the JSON LOG file");
    jsonWizard.reset();
    logWizard.reset();
    return correcto;
}

// Syncs each module in turn, collecting change flags. Network and scrambling changes are carried
// in the pending fields, so a walk cut short by headend changes keeps them. Network data and
// scrambling are updated only after a walk that reaches its end.
void tCabecera::actualizaTablasModulos() {
    bool cambioDiSEqC = false, cambioLNB = false, cambioScrambling = false, cambioDatosRed = false;
    logMascara(MASCARA_INFO, LOG_DEBUG, "actualizaTablasModulos: NUMERO MODULOS MEMORIA %i", int(modulos.size()));
    for (auto& [mac, modulo] : modulos) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "actualizaTablasModulos cambiosCabecera %i", int(cambiosCabecera.load()));
        if (cambiosCabecera.load() == 1) {
            // Changes seen so far wait for a walk that reaches its end.
            redPendiente = redPendiente || cambioDatosRed;
            scramblingPendiente = scramblingPendiente || cambioScrambling;
            return;
        }
        // A module seen in another slot is skipped, with neither a sync nor the 200 ms pause.
        if (modulo->enOtroSlot) {
            logMascara(MASCARA_INFO, LOG_WARNING,
                       "actualizaTablasModulos: Modulo registrado en el slot %s que está insertado en otro slot "
                       "diferente",
                       modulo->host.c_str());
            continue;
        }
        if (modulo->sincronizarEsclavoControlador(cambioDiSEqC, cambioLNB, cambioScrambling, cambioDatosRed) == 0)
            logMascara(MASCARA_INFO, LOG_ERR, "ERROR sincromizando el modulo %s", mac.c_str());
        dormir(std::chrono::milliseconds(200));
    }
    redPendiente = redPendiente || cambioDatosRed;
    scramblingPendiente = scramblingPendiente || cambioScrambling;
    if (redPendiente) actualizaDatosRed();
    // Pending scrambling is cleared only when actualizaScramblingVSecure returns nonzero, so a
    // failed update is retried after the next full walk.
    if (scramblingPendiente && actualizaScramblingVSecure() != 0) scramblingPendiente = false;
    actualizaRefrescoWebModulos(false);
}

}  // namespace vornal
