// The SI table file methods: an input's raw NIT and SDT sections and its
// network and transport stream summaries, read from the input's PSI/SI task,
// and the headend's output NIT, SDT, SDT other and time offsets stored as
// Thrift JSON records of TablasDVBSalida for the module's database manager.
#ifndef ESCLAVO_METODOSTABLASSI_H
#define ESCLAVO_METODOSTABLASSI_H

#include <cstdint>
#include <string>
#include <vector>

#include "CDispatcher.h"

namespace vornal {

// Answers of the three methods.
const int TABLAS_SI_UNKNOWN_TYPE = -2001;  // record type other than 0, 1, 2, 5
const int TABLAS_SI_MALFORMED = -2002;     // blob that does not hold its record
const int RD_TABLAS_SI_NIT_FAILED = -8002;
const int RD_TABLAS_SI_SDT_FAILED = -8004;
const int RD_TABLAS_SI_UNSUPPORTED = -8050;
const int RD_RESUMEN_NITS_FAILED = -9001;
const int RD_RESUMEN_SDTS_FAILED = -9002;
const int RD_RESUMEN_UNSUPPORTED = -9050;

// Record types of TablasDVBSalida.
const int TABLA_SI_NIT = 0;
const int TABLA_SI_SDT = 1;
const int TABLA_SI_SDT_OTHER = 2;
const int TABLA_SI_LTO = 5;

// RdFicheroTablasSI's code; on 0 the sections the input's task holds are
// appended to out.
int rdFicheroTablasSI(int source, int tableId, int firstKey, int secondKey, std::vector<uint8_t>& out);

// RdFicheroResumen's code; on 0 the summary is appended to out.
int rdFicheroResumen(int source, int idResumen, std::vector<uint8_t>& out);

// The record text of a blob of the given type: 0 and the text, or
// TABLAS_SI_UNKNOWN_TYPE / TABLAS_SI_MALFORMED with text untouched.
int recordText(int type, const std::string& blob, std::string& text);

// wrFicheroTablasSI's work: the record of the type stored in its row of
// TablasDVBSalida and, on success, the table's marker made.  0, one of the
// codes above, or ConfDB's fault code.
int writeFicheroSI(int type, int numSalida, const std::string& blob);

#define ESCLAVO_SI_TABLE_METHODS(X)                     \
    X(CRdFicheroTablasSI, METHOD_RD_FICHERO_TABLAS_SI)  \
    X(CRdFicheroResumen, METHOD_RD_FICHERO_RESUMEN)     \
    X(CWwrFicheroTablasSI, METHOD_WR_FICHERO_TABLAS_SI)

#define ESCLAVO_DECLARE_METHOD(cls, name)     \
    class cls : public CDispatcher {          \
    public:                                   \
        std::string getName() override;       \
        xmlrpc_method2 getHandler() override; \
    };
ESCLAVO_SI_TABLE_METHODS(ESCLAVO_DECLARE_METHOD)
#undef ESCLAVO_DECLARE_METHOD

}  // namespace vornal

#endif
