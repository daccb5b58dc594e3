#pragma once
// The outputs of the headend's modules and what they carry: tables of
// /vornal/DB/config_global.sqlite.  SalidasLogicasGlobal has one row per
// logical output of a module (named by its MAC), with its RF (RFEmitGlobal)
// or IP (IPOutGlobal) settings naming it through fk_idSalidasLogicasGlobal;
// ServiciosSalidaGlobal holds the services placed on a module's outputs and
// PIDsSalidaGlobal their PID orders (through fk_idSSG); the PID and service
// remappings of a module; the SAP settings and SAP groups.  Each class has
// the operations the configuration commands use, nothing more; a column
// without a setter is never changed by them.
#include <vector>

#include <remotecmd/tables/Record.h>

namespace vornaldb {
namespace sq3 {

class tSalidasLogicasGlobal
    : public family::Record<shape::tSalidasLogicasGlobalValues, shape::tSalidasLogicasGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tSalidasLogicasGlobal)
    // The modified columns of the row the key names; a '%' in a written value
    // becomes a blank.  True without a statement when nothing changed.
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tSalidasLogicasGlobal)

    REMOTECMD_SETTER(TSID_Out, TSID_Out)
    REMOTECMD_SETTER(ONID_Out, ONID_Out)
    REMOTECMD_SETTER(PAT_version, PAT_version)
    REMOTECMD_SETTER(CAT_version, CAT_version)
    REMOTECMD_SETTER(Activo, Activo)
    REMOTECMD_SETTER(Estado, Estado)
};

class tRFEmitGlobal : public family::Record<shape::tRFEmitGlobalValues, shape::tRFEmitGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tRFEmitGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tRFEmitGlobal)

    REMOTECMD_SETTER(ModoSalidaRF, ModoSalidaRF)
    REMOTECMD_SETTER(Frecuencia, Frecuencia)
    REMOTECMD_SETTER(Symbol_Rate, Symbol_Rate)
    REMOTECMD_SETTER(Ancho_Banda, Ancho_Banda)
    REMOTECMD_SETTER(Modo_OFDM, Modo_OFDM)
    REMOTECMD_SETTER(Intervalo_Guarda, Intervalo_Guarda)
    REMOTECMD_SETTER(Constelacion, Constelacion)
    REMOTECMD_SETTER(Code_Rate, Code_Rate)
    REMOTECMD_SETTER(Espectro_Salida, Espectro_Salida)
    REMOTECMD_SETTER(Modo_Salida_Modulacion, Modo_Salida_Modulacion)
    REMOTECMD_SETTER(Estado, Estado)
};

// Its callers free the reader's rows themselves.
class tIPOutGlobal : public family::Record<shape::tIPOutGlobalValues, shape::tIPOutGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tIPOutGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }

    REMOTECMD_SETTER(Fk_idSAPGroupGlobal, fk_idSAPGroupGlobal)
    REMOTECMD_SETTER(Protocol, Protocol)
    REMOTECMD_SETTER(QoS, QoS)
    REMOTECMD_SETTER(BitRate, BitRate)
    REMOTECMD_SETTER(IP_address_dest, IP_address_dest)
    REMOTECMD_SETTER(IP_port_dest, IP_port_dest)
    REMOTECMD_SETTER(Activo, Activo)
    REMOTECMD_SETTER(Estado, Estado)
};

class tServiciosSalidaGlobal
    : public family::Record<shape::tServiciosSalidaGlobalValues, shape::tServiciosSalidaGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tServiciosSalidaGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    // Every column; a new row's id (the key left NULL) goes to the key.
    bool insert(sqlite3* db) { return insertRow(db); }

    REMOTECMD_SETTER(MAC, MAC)
    REMOTECMD_SETTER(OSID, OSID)
    REMOTECMD_SETTER(SID, SID)
    REMOTECMD_SETTER(NombreEntrada, NombreEntrada)
    REMOTECMD_SETTER(NombreSalida, NombreSalida)
    REMOTECMD_SETTER(NombreForzado, NombreForzado)
    REMOTECMD_SETTER(Tipo, Tipo)
    REMOTECMD_SETTER(VideoFormat, VideoFormat)
    REMOTECMD_SETTER(Fk_idEntrada, fk_idEntrada)
    REMOTECMD_SETTER(Fk_idSalidasLogicas, fk_idSalidasLogicas)
    REMOTECMD_SETTER(Seleccionado, Seleccionado)
    REMOTECMD_SETTER(Descifrar, Descifrar)
    REMOTECMD_SETTER(OLCN, OLCN)
    REMOTECMD_SETTER(LCN, LCN)
    REMOTECMD_SETTER(LCNForzado, LCNForzado)
    REMOTECMD_SETTER(SimulcastLCN, SimulcastLCN)
    REMOTECMD_SETTER(DuplicadoClonado, DuplicadoClonado)
    REMOTECMD_SETTER(SSU, SSU)
    REMOTECMD_SETTER(PMT_pid, PMT_pid)
    REMOTECMD_SETTER(PMT_version, PMT_version)
    REMOTECMD_SETTER(Prioridad, Prioridad)
    REMOTECMD_SETTER(IdiomaAudio, IdiomaAudio)
    REMOTECMD_SETTER(IdiomaOtros, IdiomaOtros)
    REMOTECMD_SETTER(EstadoBorrado, EstadoBorrado)
    REMOTECMD_SETTER(EstadoServicio, EstadoServicio)
};

class tPIDsSalidaGlobal : public family::Record<shape::tPIDsSalidaGlobalValues, shape::tPIDsSalidaGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tPIDsSalidaGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    bool insert(sqlite3* db) { return insertRow(db); }

    REMOTECMD_SETTER(MAC, MAC)
    REMOTECMD_SETTER(Fk_idSSG, fk_idSSG)
    REMOTECMD_SETTER(Fk_idEntrada, fk_idEntrada)
    REMOTECMD_SETTER(Fk_idSalidasLogicas, fk_idSalidasLogicas)
    REMOTECMD_SETTER(OrdenBlock, OrdenBlock)
    REMOTECMD_SETTER(OrdenDecrypt, OrdenDecrypt)
    REMOTECMD_SETTER(OrdenEncrypt, OrdenEncrypt)
    REMOTECMD_SETTER(Tipo, Tipo)
    REMOTECMD_SETTER(StreamId, StreamId)
    REMOTECMD_SETTER(AudioCode, AudioCode)
    REMOTECMD_SETTER(PID, PID)
    REMOTECMD_SETTER(EstadoPID, EstadoPID)
    REMOTECMD_SETTER(EstadoBorrado, EstadoBorrado)
};

// The remappings of a module are written by deleting the module's rows and
// inserting its entries again: they have no update.
class tRemappingPIDsGlobal
    : public family::Record<shape::tRemappingPIDsGlobalValues, shape::tRemappingPIDsGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tRemappingPIDsGlobal)
    bool insert(sqlite3* db) { return insertRow(db); }
    // The rows whose MAC is the key's text, compared exactly.
    static bool deleteMac(sqlite3* db, tSqlite3parent mac) { return deleteRowsBy(db, "deleteMac", "MAC", mac); }

    REMOTECMD_SETTER(MAC, MAC)
    REMOTECMD_SETTER(Input_pid, input_pid)
    REMOTECMD_SETTER(Output_pid, output_pid)
    REMOTECMD_SETTER(Origen, origen)
    REMOTECMD_SETTER(Estado, Estado)
};

class tRemappingServiciosGlobal
    : public family::Record<shape::tRemappingServiciosGlobalValues, shape::tRemappingServiciosGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tRemappingServiciosGlobal)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteMac(sqlite3* db, tSqlite3parent mac) { return deleteRowsBy(db, "deleteMac", "MAC", mac); }

    REMOTECMD_SETTER(MAC, MAC)
    REMOTECMD_SETTER(Input_sid, input_sid)
    REMOTECMD_SETTER(Output_sid, output_sid)
    REMOTECMD_SETTER(Origen, origen)
    REMOTECMD_SETTER(Estado, Estado)
};

// The SAP settings and groups are written by emptying the table and
// inserting every entry again.  SAPGlobal's IP is an integer column.
class tSAPGlobal : public family::Record<shape::tSAPGlobalValues, shape::tSAPGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tSAPGlobal)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }

    REMOTECMD_SETTER(Mode, Mode)
    REMOTECMD_SETTER(IP, IP)
    REMOTECMD_SETTER(User, User)
    REMOTECMD_SETTER(Time, Time)
    REMOTECMD_SETTER(Estado, Estado)
};

class tSAPGroupGlobal : public family::Record<shape::tSAPGroupGlobalValues, shape::tSAPGroupGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tSAPGroupGlobal)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }

    REMOTECMD_SETTER(GroupName, GroupName)
    REMOTECMD_SETTER(Estado, Estado)
};

}  // namespace sq3
}  // namespace vornaldb
