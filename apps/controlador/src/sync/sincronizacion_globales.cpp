// Headend-wide tables copied whole from the controller to every module's
// ConfDB: scrambling configurations, scrambling keys and audio languages.
#include <string>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

namespace {

// What tells one copy from another.
struct Copia {
    const std::string& clave;
    const char* where;          // of the select of the global table
    const char* tablaModulo;
    const char* banner;
    const char* cierre;
    int lugarRemoto;            // in the module fault line
};

// Empties the module's table and inserts one module row per global row,
// inside one module transaction: a fault leaves the module its previous
// table.  rellenar fills the module row from a global row; devolver, when
// given, clears the global row's mark after its insert (a fault there is
// logged and the copy goes on).  1 after the copy, 0 on an abort,
// sincronizada when the key was already synchronised.
template <typename Global, typename Modulo, typename Rellenar, typename Devolver>
int copiarTabla(sincronizacionDatos& datos, const Copia& c, int sincronizada, Rellenar rellenar, Devolver devolver) {
    PasoSincronizacion paso(datos, datos.versionesConfDB, {&c.clave});
    if (paso.sincronizado()) return sincronizada;
    PasoSincronizacion::banner(c.banner);

    vornaldb::CDB* config = paso.controlador(3, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    filas::Lista<Global> globales{Global::select(config, c.where, "*")};
    if (!globales.leida() || config->fault) return paso.abortar(config, 3, AQUI);

    XmlrpcClient* remoto = paso.modulo("ConfDB", c.lugarRemoto, AQUI);
    if (remoto == nullptr || !paso.empezar(true, false, AQUI, c.lugarRemoto)) return PASO_ABORTA;
    int lastRowId = 0;
    remoto->execQuery(std::string("DELETE FROM ") + c.tablaModulo + " WHERE 1", lastRowId, c.tablaModulo,
                      vornaldb::ROW_TIMEOUT_MS);
    if (paso.fallo(remoto, c.lugarRemoto, AQUI)) return PASO_ABORTA;
    for (Global* g : globales) {
        Modulo f;
        rellenar(f, *g);
        f.insert(remoto);
        if (paso.fallo(remoto, c.lugarRemoto, AQUI)) return PASO_ABORTA;
        if (devolver(*g)) {
            g->update(config);
            if (config->fault) PasoSincronizacion::logFallo(false, 4, config->faultCode, AQUI);
        }
    }

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(c.cierre, paso.version());
    return PASO_CAMBIO;
}

// The global row's Estado set to 0, to be written back.
template <typename Global>
bool estadoACero(Global& g) {
    vornaldb::setText(g.Estado, "0");
    return true;
}

}  // namespace

int sincronizacionDatos::actualizaScrambling() {
    const Copia c{VERSION_SCRAMBLING_GLOBAL, "", "Scrambling",
                  "******* Scrambling Global        --->>>   Scrambling      *******",
                  "------- Scrambling Global       --->>>   Scrambling    -------, version : %d", 4};
    return copiarTabla<vornaldb::tScramblingGlobal, vornaldb::tScrambling>(
        *this, c, PASO_NADA,
        [](vornaldb::tScrambling& f, const vornaldb::tScramblingGlobal& g) {
            filas::copiar(f.ScramblingName, g.ScramblingName);
            filas::copiar(f.Mode, g.Mode);
            vornaldb::setText(f.Estado, "0");
            vornaldb::setText(f.EstadoPendienteWR, "1");
        },
        estadoACero<vornaldb::tScramblingGlobal>);
}

int sincronizacionDatos::actualizaScramblingKeys() {
    const Copia c{VERSION_SCRAMBLING_KEYS_GLOBAL, "WHERE 1", "ScramblingKeys",
                  "******* ScramblingKeys Global  --->>>   ScramblingKeys     *******",
                  "------- ScramblingKeys Global          --->>>   ScramblingKeys      -------, version : %d", 3};
    return copiarTabla<vornaldb::tScramblingKeysGlobal, vornaldb::tScramblingKeys>(
        *this, c, PASO_CAMBIO,
        [](vornaldb::tScramblingKeys& f, const vornaldb::tScramblingKeysGlobal& g) {
            filas::copiar(f.Mode, g.Mode);
            filas::copiar(f.Frequency, g.Frequency);
            filas::copiar(f.System, g.System);
            filas::copiar(f.Odd, g.Odd);
            filas::copiar(f.Even, g.Even);
            filas::copiar(f.K_Shared, g.K_Shared);
            filas::copiar(f.EK_Odd, g.EK_Odd);
            filas::copiar(f.EK_Even, g.EK_Even);
            filas::copiar(f.Date, g.Date);
            vornaldb::setText(f.Estado, "0");
            vornaldb::setText(f.EstadoPendienteWR, "1");
        },
        estadoACero<vornaldb::tScramblingKeysGlobal>);
}

int sincronizacionDatos::actualizaAudioLanguageList() {
    const Copia c{VERSION_AUDIO_LANGUAGE_LIST_GLOBAL, "", "AudioLanguageList",
                  "******* Audio Language List Global  --->>>   Audio Language List        *******",
                  "------- Audio Language List Global   --->>>   Audio Language List          -------, version : %d", 6};
    return copiarTabla<vornaldb::tAudioLanguageListGlobal, vornaldb::tAudioLanguageList>(
        *this, c, PASO_CAMBIO,
        [](vornaldb::tAudioLanguageList& f, const vornaldb::tAudioLanguageListGlobal& g) {
            filas::copiar(f.AudioCode, g.AudioCode);
        },
        [](vornaldb::tAudioLanguageListGlobal&) { return false; });
}

}  // namespace vornal
