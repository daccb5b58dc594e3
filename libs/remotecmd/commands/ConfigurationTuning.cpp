// Satellite tuning frequencies: the satellite frequency, the intermediate
// frequency (IF) at the tuner and the local oscillator of a DiSEqC position
// or an LNB kept consistent in a satellite tuning row (NimGlobal); and the
// loop-through input mode, in which further tuners of a module take the
// reception settings of its first one.  All frequencies in MHz.
#include <syslog.h>

#include <cstdio>
#include <string>

#include <constants/platform.h>
#include <platform/log.h>
#include <remotecmd/commands/Configuration.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/tables/InputTables.h>

#include "ConfigurationSections.h"
#include "Support.h"

namespace vornal_remote_control {

using vornaldb::tSqlite3int;
using vornaldb::sq3::tDiSEqCGlobal;
using vornaldb::sq3::tLNBlistGlobal;
using vornaldb::sq3::tNimGlobal;

namespace {

// The satellite bands' downlink windows, bounds included.
struct Window {
    int lowest;
    int highest;
};
constexpr Window SATELLITE_WINDOWS[] = {{3401, 4799}, {10601, 12749}, {19201, 21199}};  // C, Ku, Ka

// The IFs a tuner accepts, bounds included.
constexpr int IF_LOWEST = 950;
constexpr int IF_HIGHEST = 2150;

const char IF_OUT_OF_RANGE[] =
    "Resulting intermediate frequency is out of range. Please check frequency and diseqc/band values.";

// The tuners each loop mode feeds from the first: bit n is the tuner at
// place n after it in fk_idNim order (bit 0, the first tuner, in no mask).
int loopMask(int mode) {
    switch (mode) {
    case 1: return 0xE;
    case 2: return 0xA;
    case 3: return 0x6;
    case 4: return 0x2;
    case 5: return 0xC;
    case 6: return 0x4;
    case 7: return 0x8;
    default: return 0;
    }
}

int number(const vornaldb::tSqlite3parent* column) { return static_cast<int>(sections::columnInt(column)); }

// An LNB's oscillator in a band: its one frequency when it has one band,
// else the high or the low one.
int lnbOscillator(const tLNBlistGlobal& lnb, int band) {
    if (number(lnb.NumBandas) == 1) return number(lnb.FrecBanda);
    return band != 0 ? number(lnb.FrecAlta) : number(lnb.FrecBaja);
}

using sections::print;

}  // namespace

int CmdSetConfiguration::getfeFromfi(int fi, int oscillator) {
    const int sum = fi + oscillator;
    for (const Window& window : SATELLITE_WINDOWS)
        if (sum >= window.lowest && sum <= window.highest) return sum;  // an oscillator below the band
    return oscillator - fi;                                              // one above it
}

bool CmdSetConfiguration::lookupOscillator(int diseqc, int lnb, int band, int* oscillator) {
    if (diseqc >= 1) {
        support::Rows<tDiSEqCGlobal> rows(tDiSEqCGlobal::doSelect(mDb, " WHERE Posicion LIKE %Q ESCAPE '\\' ",
                                                                  std::to_string(diseqc).c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("DiSEqCGlobal"));
            return false;
        }
        if (!rows->empty()) *oscillator = number(rows->front()->FrecOscilador);
    } else if (lnb >= 1) {
        support::Rows<tLNBlistGlobal> rows(tLNBlistGlobal::doSelect(mDb, " WHERE idLNBlistGlobal LIKE %Q ESCAPE '\\' ",
                                                                    std::to_string(lnb).c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("LNBlistGlobal"));
            return false;
        }
        if (!rows->empty()) *oscillator = lnbOscillator(*rows->front(), band);
    }
    return true;
}

int CmdSetConfiguration::updatefe(int fi, int diseqc, int lnb, int band, int oscillator) {
    if (!lookupOscillator(diseqc, lnb, band, &oscillator)) return 0;
    return getfeFromfi(fi, oscillator);
}

int CmdSetConfiguration::completeSatelliteRow(tNimGlobal& row, bool frequencyGiven, const int* givenOscillator) {
    row.setEstado(tSqlite3int(1));

    // The oscillator: a DiSEqC position's, else the LNB's, else the one the
    // document gave, else the stored one.
    bool known = givenOscillator != nullptr;
    int oscillator = known ? *givenOscillator : 0;
    const int diseqc = number(row.DiSEqC);
    const int lnb = number(row.fk_idLNBlistGlobal);
    if (diseqc >= 1) {
        support::Rows<tDiSEqCGlobal> rows(tDiSEqCGlobal::doSelect(mDb, " WHERE Posicion LIKE %Q ESCAPE '\\' ",
                                                                  std::to_string(diseqc).c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("DiSEqCGlobal"));
            return 0;
        }
        if (!rows->empty()) {
            // A DiSEqC position tunes low band and 13 V at the tuner.
            oscillator = number(rows->front()->FrecOscilador);
            known = true;
            if (number(row.banda_FI) != 0) row.setBanda_FI(tSqlite3int(0));
            if (number(row.Polaridad) != 0) row.setPolaridad(tSqlite3int(0));
            if (number(row.FrecOscilador) != oscillator) row.setFrecOscilador(tSqlite3int(oscillator));
        }
    } else if (lnb >= 1) {
        support::Rows<tLNBlistGlobal> rows(tLNBlistGlobal::doSelect(mDb, " WHERE idLNBlistGlobal LIKE %Q ESCAPE '\\' ",
                                                                    std::to_string(lnb).c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            reportError(ERR_DB_ACCESS, sections::readFailure("LNBlistGlobal"));
            return 0;
        }
        if (!rows->empty()) {
            oscillator = lnbOscillator(*rows->front(), number(row.banda_FI));
            known = true;
            if (number(row.FrecOscilador) != oscillator) row.setFrecOscilador(tSqlite3int(oscillator));
        }
    }
    if (!known) oscillator = number(row.FrecOscilador);

    if (!frequencyGiven) {
        // The stored IF stands; the satellite frequency follows it.
        row.setFe(tSqlite3int(getfeFromfi(number(row.Frequency), oscillator)));
    } else {
        const int fe = number(row.fe);
        const int fi = oscillator > fe ? oscillator - fe : fe - oscillator;
        print("Input:  SAT frequency  = " + std::to_string(fe));
        print("Input:  SAT frecOscillator  = " + std::to_string(oscillator));
        print("Input:  SAT freq  = " + std::to_string(fi));
        if (number(row.STANDBY) == 0 && (fi < IF_LOWEST || fi > IF_HIGHEST)) {
            mResult.addError(ERR_MODULE_INPUT, IF_OUT_OF_RANGE);
            vornal::logSys(LOG_ERR, "REMOTEAGENT::: Error %d  %i, %s", fi, static_cast<int>(ERR_MODULE_INPUT),
                           IF_OUT_OF_RANGE);
            logFramework(LOG_ERR, "Error %i, %s", static_cast<int>(ERR_MODULE_INPUT), IF_OUT_OF_RANGE);
            return 0;
        }
        row.setFrequency(tSqlite3int(fi));
    }
    if (!row.update(mDb)) {
        reportError(ERR_DB_ACCESS, "Could not update nim");
        return 0;
    }
    return 1;
}

int CmdSetConfiguration::changeModuleInputsModoLazo(const std::string& mac, int mode) {
    const int mask = loopMask(mode);
    if (mask == 0) return 1;
    support::Rows<tNimGlobal> rows(tNimGlobal::doSelect(mDb, " WHERE MAC LIKE %Q ESCAPE '\\' ORDER BY %q",
                                                        support::literalPattern(mac).c_str(), "fk_idNim"));
    if (vornaldb::sq3::lastReadFailed() || rows->empty()) {
        reportError(ERR_DB_ACCESS, "No module nim found");
        return 0;
    }
    if (rows->size() == 1) return 1;

    const tNimGlobal& source = *rows->front();
    const int diseqc = number(source.DiSEqC);
    const int lnb = number(source.fk_idLNBlistGlobal);
    const int band = number(source.banda_FI);
    const int polarity = number(source.Polaridad);
    int oscillator = number(source.FrecOscilador);
    // The same reception for every fed tuner: its oscillator looked up once.
    if (!lookupOscillator(diseqc, lnb, band, &oscillator)) return 0;

    int result = 1;
    for (size_t place = 1; place < rows->size() && place < 4; ++place) {
        if ((mask & (1 << place)) == 0) continue;
        tNimGlobal& row = *(*rows)[place];
        row.setDiSEqC(tSqlite3int(diseqc));
        row.setFk_idLNBlistGlobal(tSqlite3int(lnb));
        row.setBanda_FI(tSqlite3int(band));
        row.setFrecOscilador(tSqlite3int(number(source.FrecOscilador)));
        row.setPolaridad(tSqlite3int(polarity));
        row.setFe(tSqlite3int(getfeFromfi(number(row.Frequency), oscillator)));  // the tuner keeps its IF
        row.setEstado(tSqlite3int(1));
        if (!row.update(mDb)) {
            reportError(ERR_DB_ACCESS, "Could not update nim");
            result = 0;
            continue;
        }
        mVersions.module(vornal::TABLE_NIM_GLOBAL, mac);
    }
    return result;
}

}  // namespace vornal_remote_control
