// In-memory input of a module: what every input kind has in common, its
// virtual interface, the shared load from the global tables and the NIT and
// mux summaries the module returns for it.
#ifndef CONTROLADOR_ENTRADAMEM_H
#define CONTROLADOR_ENTRADAMEM_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zvkdb/Tables.h>

#include "globales.h"

namespace vornal {

// One element of a NIT summary.
struct tElementoResumen {
    uint8_t tablaId = 0;   // 0x40 NIT actual, 0x41 NIT other
    uint16_t id = 0;       // network id of that table
    uint16_t version = 0;  // its version
};

class tEntradaMem {
public:
    tEntradaMem();
    tEntradaMem(const tEntradaMem&) = delete;
    tEntradaMem& operator=(const tEntradaMem&) = delete;
    virtual ~tEntradaMem();

    virtual void reservado2();
    virtual void reservado3();
    virtual void reservado4();
    virtual void reservado5();
    // Loads the input of that idEntradasGlobal from the configuration
    // database: 1 loaded, 0 not (the input keeps what it had).
    virtual int cargarEntrada(int id) = 0;
    // Writes a new TSID and ONID of the input (satellite inputs only).
    virtual int actualizarEntradaBD(uint16_t tsid, uint16_t onid);
    virtual uint16_t getIdNimGlobal();
    virtual uint16_t getIdNim();
    virtual uint16_t reservado10();
    virtual uint16_t getIdNimCOFDMGlobal();
    virtual uint16_t getIdNimCOFDM();
    virtual uint16_t reservado13();
    virtual uint16_t getFrequency();
    virtual uint16_t getSymbolRate();
    virtual uint16_t getBandwidth();
    virtual uint16_t getHierarchy();
    virtual uint32_t getFe();
    virtual uint16_t getDiSEqC();
    virtual uint16_t getModoPLS();
    virtual uint32_t getScramblingID();
    virtual int16_t getStreamID();
    virtual int16_t getPLP_ID();
    virtual uint16_t getIdIptvOttGlobal();
    virtual uint16_t getIdIptvOtt();
    virtual uint16_t getProtocol();
    virtual std::string getIpAddress();
    virtual uint16_t getIpPort();
    virtual std::string getUrl();

    // Takes the SDT-actual version from the mux summary (type 2); raises
    // flagSDT when it moved.  False, nothing changed, for a summary that
    // cannot hold its count or the elements its count promises.
    bool actualizarVersionSDT(const std::vector<char>& resumen);
    // Reads the NIT summary (type 1) into tablasResumen and the NIT fields
    // and its hex text into texto.  False for a count of 0, a summary that
    // cannot hold what its count promises (nothing changed) or one of more
    // than 333 elements (the map and the NIT fields updated, texto not).
    bool procesarResumenNIT(const std::vector<char>& resumen, std::string& texto);
    void actualizarVersionNIT(int v);
    void actualizarNID(int id);
    // The module reports a valid stream time on a locked input in mode 1.
    bool tieneHoraValida();

    std::string MAC;
    uint16_t idEntrada = 0;
    uint16_t idEntradasGlobal = 0;
    uint16_t TSID = 0;
    uint16_t ONID = 0;
    uint16_t estadoSync = 0;
    uint16_t estadoSyncAnterior = 0;
    uint16_t modoNIM = 0;
    bool horaValida = false;
    std::string resumenNIT;
    uint16_t estado = 0;
    std::map<uint16_t, tElementoResumen> tablasResumen;
    uint16_t standby = 0;
    uint16_t activo = 0;
    int16_t versionSDT = -1;
    bool flagSDT = false;
    int16_t versionNIT = -1;
    uint16_t NIT_NID = 0;
    bool flagNIT = false;
    std::chrono::steady_clock::time_point horaSync;
    uint16_t tipoEntrada = 0;

protected:
    // Copies the EntradasGlobal row into the common members.
    void asignarDatosEntradasGlobal(const vornaldb::tEntradasGlobal& fila);
    // ONID or TSID differ from the row's (the last two values of every
    // kind's change test).
    bool cambiaTSIDONID(const vornaldb::tEntradasGlobal& fila) const;

    // The load of every input class: the input's EntradasGlobal row, then
    // the row of the class's own table (Propia), handed to the class's
    // asignarDatos.  archivo names the class's source in the fault line;
    // sinFila is the class's line for a missing own row.
    template <class Propia, class Entrada>
    static int cargarDesdeBD(Entrada& entrada, int id, const char* archivo, const char* sinFila);

private:
    // 0 after the line for a load without a configuration database.
    static int faltaBD(int id, const char* archivo, int linea);
    static void falloBD(vornaldb::CDB& bd, const char* archivo, int linea);
};

template <class Fila>
using filasBD = std::unique_ptr<std::vector<Fila*>, void (*)(std::vector<Fila*>*)>;

template <class Propia, class Entrada>
int tEntradaMem::cargarDesdeBD(Entrada& entrada, int id, const char* archivo, const char* sinFila) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return faltaBD(id, archivo, __LINE__);
    std::string clave = std::to_string(id);
    filasBD<vornaldb::tEntradasGlobal> global(
        vornaldb::tEntradasGlobal::select(bd, " WHERE idEntradasGlobal LIKE '" + clave + "'", "*"),
        &vornaldb::tEntradasGlobal::freeVector);
    if (bd->fault || global == nullptr) {
        falloBD(*bd, archivo, __LINE__);
        return 0;
    }
    if (global->empty()) {
        logMascara(MASCARA_INFO, LOG_ERR, "Imposible cargar en memoria la entrada %i", id);
        return 0;
    }
    filasBD<Propia> propia(Propia::select(bd, " WHERE fk_idEntradasGlobal LIKE '" + clave + "'", "*"),
                           &Propia::freeVector);
    if (bd->fault || propia == nullptr) {
        falloBD(*bd, archivo, __LINE__);
        return 0;
    }
    if (propia->empty()) {
        logMascara(MASCARA_INFO, LOG_ERR, sinFila, id);
        return 0;
    }
    entrada.asignarDatos(*global->front(), *propia->front());
    return 1;
}

}  // namespace vornal

#endif
