#pragma once
// The inputs of the headend's modules and how they receive: tables of
// /vornal/DB/config_global.sqlite.  EntradasGlobal has one row per input of
// a module (named by its MAC); the satellite (NimGlobal), terrestrial
// (NimCOFDMGlobal), cable (NimQAMGlobal) and IP (IptvOttGlobal) settings
// name their input through fk_idEntradasGlobal; DiSEqCGlobal and
// LNBlistGlobal are the lists of DiSEqC positions and LNB types.  Each class
// has the operations the configuration commands use, nothing more; a column
// without a setter is never changed by them.
#include <vector>

#include <remotecmd/tables/Record.h>

namespace vornaldb {
namespace sq3 {

class tEntradasGlobal : public family::Record<shape::tEntradasGlobalValues, shape::tEntradasGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tEntradasGlobal)
    // The modified columns of the row the key names; a '%' in a written value
    // becomes a blank.  True without a statement when nothing changed.
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tEntradasGlobal)

    REMOTECMD_SETTER(TipoEntrada, tipoEntrada)
    REMOTECMD_SETTER(TSID, TSID)
    REMOTECMD_SETTER(ONID, ONID)
    REMOTECMD_SETTER(Activo, Activo)
    REMOTECMD_SETTER(DescifrarSITASK, DescifrarSITASK)
    REMOTECMD_SETTER(ClaveDescifrarSITASK, ClaveDescifrarSITASK)
    REMOTECMD_SETTER(Estado, Estado)
};

class tNimGlobal : public family::Record<shape::tNimGlobalValues, shape::tNimGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tNimGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tNimGlobal)

    REMOTECMD_SETTER(Frequency, Frequency)
    REMOTECMD_SETTER(Banda_FI, banda_FI)
    REMOTECMD_SETTER(Polaridad, Polaridad)
    REMOTECMD_SETTER(FrecOscilador, FrecOscilador)
    REMOTECMD_SETTER(Fe, fe)
    REMOTECMD_SETTER(STANDBY, STANDBY)
    REMOTECMD_SETTER(Fk_idLNBlistGlobal, fk_idLNBlistGlobal)
    REMOTECMD_SETTER(DiSEqC, DiSEqC)
    REMOTECMD_SETTER(ModoPLS, ModoPLS)
    REMOTECMD_SETTER(ScramblingID, ScramblingID)
    REMOTECMD_SETTER(StreamID, StreamID)
    REMOTECMD_SETTER(Estado, Estado)
};

class tNimCOFDMGlobal : public family::Record<shape::tNimCOFDMGlobalValues, shape::tNimCOFDMGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tNimCOFDMGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tNimCOFDMGlobal)

    REMOTECMD_SETTER(Frequency, Frequency)
    REMOTECMD_SETTER(Bandwidth, Bandwidth)
    REMOTECMD_SETTER(Hierarchy, Hierarchy)
    REMOTECMD_SETTER(PLP_ID, PLP_ID)
    REMOTECMD_SETTER(TrackingStatusEn, trackingStatusEn)
    REMOTECMD_SETTER(TSID_Tracking, TSID_Tracking)
    REMOTECMD_SETTER(ONID_Tracking, ONID_Tracking)
    REMOTECMD_SETTER(AlimentacionPrevio, AlimentacionPrevio)
    REMOTECMD_SETTER(STANDBY, STANDBY)
    REMOTECMD_SETTER(Estado, Estado)
};

class tNimQAMGlobal : public family::Record<shape::tNimQAMGlobalValues, shape::tNimQAMGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tNimQAMGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tNimQAMGlobal)

    REMOTECMD_SETTER(Frequency, Frequency)
    REMOTECMD_SETTER(SymbolRate, SymbolRate)
    REMOTECMD_SETTER(Constelacion, Constelacion)
    REMOTECMD_SETTER(STANDBY, STANDBY)
    REMOTECMD_SETTER(Estado, Estado)
};

class tIptvOttGlobal : public family::Record<shape::tIptvOttGlobalValues, shape::tIptvOttGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tIptvOttGlobal)
    bool update(sqlite3* db) { return updateRow(db, true); }
    REMOTECMD_FREE_VECTOR(tIptvOttGlobal)

    REMOTECMD_SETTER(Protocol, Protocol)
    REMOTECMD_SETTER(IpAddress, IpAddress)
    REMOTECMD_SETTER(IpPort, IpPort)
    REMOTECMD_SETTER(Url, Url)
    REMOTECMD_SETTER(STANDBY, STANDBY)
    REMOTECMD_SETTER(Estado, Estado)
};

// The two lists are written by emptying them and inserting every entry
// again: they have no update.
class tDiSEqCGlobal : public family::Record<shape::tDiSEqCGlobalValues, shape::tDiSEqCGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tDiSEqCGlobal)
    // Every column; a new row's id (the key left NULL) goes to the key.
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }
    REMOTECMD_FREE_VECTOR(tDiSEqCGlobal)

    REMOTECMD_SETTER(Nombre, Nombre)
    REMOTECMD_SETTER(Posicion, Posicion)
    REMOTECMD_SETTER(Orbita, Orbita)
    REMOTECMD_SETTER(Polaridad, Polaridad)
    REMOTECMD_SETTER(Banda, Banda)
    REMOTECMD_SETTER(BandaSatelite, BandaSatelite)
    REMOTECMD_SETTER(FrecOscilador, FrecOscilador)
    REMOTECMD_SETTER(Estado, Estado)
};

class tLNBlistGlobal : public family::Record<shape::tLNBlistGlobalValues, shape::tLNBlistGlobalFlags> {
public:
    REMOTECMD_DECLARE_DO_SELECT(tLNBlistGlobal)
    bool insert(sqlite3* db) { return insertRow(db); }
    static bool deleteAll(sqlite3* db, bool vacuum) { return deleteAllRows(db, vacuum); }
    REMOTECMD_FREE_VECTOR(tLNBlistGlobal)

    REMOTECMD_SETTER(Type, Type)
    REMOTECMD_SETTER(Nombre, Nombre)
    REMOTECMD_SETTER(Orbita, Orbita)
    REMOTECMD_SETTER(BandaSatelite, BandaSatelite)
    REMOTECMD_SETTER(Polarizacion, Polarizacion)
    REMOTECMD_SETTER(NumBandas, NumBandas)
    REMOTECMD_SETTER(FrecAlta, FrecAlta)
    REMOTECMD_SETTER(FrecBaja, FrecBaja)
    REMOTECMD_SETTER(FrecBanda, FrecBanda)
    REMOTECMD_SETTER(EstadoLNB, EstadoLNB)
};

}  // namespace sq3
}  // namespace vornaldb
