// The SI table file methods of the slave agent.
#include "MetodosTablasSI.h"

#include <cstdlib>
#include <exception>
#include <list>
#include <memory>
#include <stdexcept>

#include <thrift/protocol/TJSONProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <constants/slave_methods.h>
#include <platform/dvbpsithrift.h>
#include <platform/log.h>
#include <zvkdb/Tables.h>

#include "MetodosBBDD.h"
#include "dvb_tables_types.h"
#include "esclavo.h"
#include "out_tables_types.h"
#include "tablaSITASK.h"

namespace vornal {

namespace dvb = thrift::dvb_tables;

namespace {

// This table name appears in the store's log lines and is passed to createTableMarker after a
// successful write.
const char* const TABLE_NAME = "TablasDVBSalida";
// Initial size of the record's text buffer.
const uint32_t RECORD_BUFFER_BYTES = 1024;
// Size of one entry of the time-offset blob, and the bytes before the first.
const std::size_t LTO_ENTRY_BYTES = 13;
const std::size_t LTO_HEADER_BYTES = 4;
// SQLite's generic error: no database, or a failed read that left no code.
const int DATABASE_FAULT = 1;

// The structure as written by its own write operation under the JSON
// protocol into a memory buffer.
template <class T>
std::string thriftJson(const T& table)
{
    // The buffer is created with an initial size and grows for larger records. getBufferAsString
    // returns everything the protocol wrote.
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(RECORD_BUFFER_BYTES);
    apache::thrift::protocol::TJSONProtocol protocol(buffer);
    table.write(&protocol);
    return buffer->getBufferAsString();
}

// The sections of one table: at least one, else the blob is malformed.
std::list<std::string> tableSections(const std::string& blob)
{
    // An empty blob, or one whose sections do not split out, throws. recordText turns that
    // exception into TABLAS_SI_MALFORMED.
    std::list<std::string> sections = dvb::rawSectionsToList(blob);
    if (sections.empty())
        throw std::invalid_argument("no section in the table's blob");
    return sections;
}

// SDT other sub-tables: each group is its first section and as many more as
// its last_section_number says.
dvb::sdtOthers_file sdtOthers(const std::string& blob)
{
    // Byte 7 of each section's header is its last_section_number, and each group holds that number
    // plus one sections. For example, from three sections, a first with byte 7 = 1 groups sections
    // 0 and 1, and then a third with byte 7 = 0 forms a group alone. An empty blob gives an empty
    // file without throwing.
    const std::vector<std::string> sections = dvb::rawSectionsToVector(blob);
    dvb::sdtOthers_file file;
    std::size_t at = 0;
    while (at < sections.size()) {
        // A section needs eight bytes for index 7 to be readable.
        if (sections[at].size() < 8)
            throw std::invalid_argument("a section too short for a last_section_number");
        const std::size_t count = static_cast<uint8_t>(sections[at][7]) + 1u;
        // Since at is below the size, the subtraction cannot underflow. A group announcing 4
        // sections when 2 remain throws.
        if (count > sections.size() - at)
            throw std::invalid_argument("a sub-table announcing more sections than remain");
        const std::list<std::string> group(sections.begin() + static_cast<long>(at),
                                           sections.begin() + static_cast<long>(at + count));
        file.sdtOthers.push_back(dvb::r2tSDT(group));
        at += count;
    }
    return file;
}

// This reads n bytes, at most 8, most significant byte first. For example, 0x01 0x02 gives 258.
uint64_t bigEndian(const uint8_t* p, std::size_t n)
{
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// The local time offsets: 13-byte entries after the loop's four leading
// bytes.  The blob's length is used whole.
dvb::ltolist_file timeOffsets(const std::string& blob)
{
    dvb::ltolist_file file;
    // A blob of 4 bytes or fewer yields an empty list rather than an error. The four leading bytes
    // themselves are never read.
    if (blob.size() <= LTO_HEADER_BYTES)
        return file;
    // For example, a length of 30 is 4 + 2×13 and gives two entries, while a length of 31 throws.
    if ((blob.size() - LTO_HEADER_BYTES) % LTO_ENTRY_BYTES != 0)
        throw std::invalid_argument("a time offset entry cut at the end of the blob");
    const auto* bytes = reinterpret_cast<const uint8_t*>(blob.data());
    for (std::size_t at = LTO_HEADER_BYTES; at < blob.size(); at += LTO_ENTRY_BYTES) {
        const uint8_t* e = bytes + at;
        dvb::LocalTimeOffset lto;
        // Each entry is 3 country bytes, 1 byte holding the region in its top six bits and the
        // polarity in bit 0, a 2-byte offset, a 5-byte change time and a 2-byte next offset, for
        // 13 bytes. Bit 1 of the fourth byte is not used.
        lto.countryCode.assign(reinterpret_cast<const char*>(e), 3);
        lto.regionId = static_cast<int16_t>(e[3] >> 2);
        lto.ltoPolarity = static_cast<int16_t>(e[3] & 1);
        lto.lto = static_cast<int16_t>(bigEndian(e + 4, 2));
        lto.utcTimeOfChange = static_cast<int64_t>(bigEndian(e + 6, 5));
        lto.ltoNext = static_cast<int16_t>(bigEndian(e + 11, 2));
        file.ltolist.push_back(lto);
    }
    return file;
}

std::string recordCondition(int type, int numSalida)
{
    // The two SDT types are stored once per output, so their condition also matches the output.
    // For example, numSalida 5 adds fk_idSalidasLogicas = '5'. Every other type matches on its
    // number alone.
    if (type == TABLA_SI_SDT || type == TABLA_SI_SDT_OTHER)
        return "WHERE tipoTabla = '" + std::to_string(type) + "' AND fk_idSalidasLogicas = '" +
               std::to_string(numSalida) + "'";
    return " WHERE tipoTabla LIKE '" + std::to_string(type) + "'";
}

// Stores text as the record of type (and output): the first matching row
// updated, or a new row.  0 or ConfDB's fault code.
int storeRecord(int type, int numSalida, const std::string& text)
{
    using vornaldb::tTablasDVBSalida;
    if (ConfDB == nullptr)
        return DATABASE_FAULT;
    // The selected rows are owned by this pointer and released through freeVector on every path
    // out.
    std::unique_ptr<std::vector<tTablasDVBSalida*>, void (*)(std::vector<tTablasDVBSalida*>*)> rows(
        tTablasDVBSalida::select(ConfDB, recordCondition(type, numSalida), "*"), tTablasDVBSalida::freeVector);
    if (!rows) {
        slaveLog(LOG_ERR, "writeFicheroSI: the rows of %s could not be read (%d)", TABLE_NAME,
                 ConfDB->faultCode);
        // A failed select that left no fault code still answers the generic code 1.
        return ConfDB->fault ? ConfDB->faultCode : DATABASE_FAULT;
    }
    if (rows->empty()) {
        tTablasDVBSalida row;
        // A new row keeps the output only for the two SDT types. Other types are stored with
        // output 0, matching the condition that found no row.
        const bool perOutput = type == TABLA_SI_SDT || type == TABLA_SI_SDT_OTHER;
        row.setFk_idSalidasLogicas(vornaldb::tSqlite2int(perOutput ? numSalida : 0));
        row.setTipoTabla(vornaldb::tSqlite2int(static_cast<unsigned short>(type)));
        row.setValue("datosTablaThrift", text.c_str(), true);
        row.setEstado(vornaldb::tSqlite2int(0));
        row.setEstadoPendienteWR(vornaldb::tSqlite2int(static_cast<unsigned short>(1)));
        row.setEstadoBorrado(vornaldb::tSqlite2int(static_cast<unsigned short>(0)));
        row.insert(ConfDB);
    } else {
        // When several rows match, only the first is updated. Its text is replaced and it is
        // marked pending-write, while its other fields are kept.
        tTablasDVBSalida& row = *rows->front();
        row.setValue("datosTablaThrift", text.c_str(), true);
        row.setEstadoPendienteWR(vornaldb::tSqlite2int(static_cast<unsigned short>(1)));
        row.update(ConfDB);
    }
    return ConfDB->fault ? ConfDB->faultCode : 0;
}

xmlrpc_value* answerInt(xmlrpc_env* env, int code)
{
    return dispatch::finish(env, xmlrpc_build_value(env, "(i)", code), __FILE__, __LINE__);
}

// "(i)" for a negative code, else the code and the bytes.
xmlrpc_value* answerBytes(xmlrpc_env* env, int code, const std::vector<uint8_t>& bytes)
{
    // A negative code is sent alone. A code of 0 or above is sent with the bytes, using the static
    // byte as a valid pointer when there are none.
    if (code < 0)
        return answerInt(env, code);
    static const unsigned char none = 0;
    return dispatch::finish(
        env, xmlrpc_build_value(env, "(i6)", code, bytes.empty() ? &none : bytes.data(), bytes.size()),
        __FILE__, __LINE__);
}

xmlrpc_value* doRdFicheroTablasSI(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "RdFicheroTablasSI", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doRdFicheroTablasSI");
        int source = 0, tableId = 0, first = 0, second = 0, ignored = 0;
        // The fifth integer is decoded but only logged, and it is not passed on.
        xmlrpc_decompose_value(env, params, "(iiiii)", &source, &tableId, &first, &second, &ignored);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        slaveLog(LOG_INFO, "doRdFicheroTablasSI %i %i %i %i %i", source, tableId, first, second, ignored);
        std::vector<uint8_t> bytes;
        const int code = rdFicheroTablasSI(source, tableId, first, second, bytes);
        return answerBytes(env, code, bytes);
    });
}

xmlrpc_value* doRdFicheroResumen(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "RdFicheroResumen", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doRdFicheroResumen");
        int source = 0, idResumen = 0;
        xmlrpc_decompose_value(env, params, "(ii)", &source, &idResumen);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        slaveLog(LOG_DEBUG, "RdFicheroResumen source : %d, id_resumen :%d", source, idResumen);
        std::vector<uint8_t> bytes;
        const int code = rdFicheroResumen(source, idResumen, bytes);
        return answerBytes(env, code, bytes);
    });
}

xmlrpc_value* doWrFicheroTablasSI(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "wrFicheroTablasSI", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doWrFicheroTablasSI");
        int type = 0, numSalida = 0;
        const unsigned char* data = nullptr;
        std::size_t length = 0;
        // "(ii6*)" takes the type, the output and a byte string, and ignores anything after them.
        // xmlrpc-c allocates the bytes for "6" and leaves them for the caller to free.
        xmlrpc_decompose_value(env, params, "(ii6*)", &type, &numSalida, &data, &length);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        const std::string blob(reinterpret_cast<const char*>(data), length);
        // The bytes are copied into blob first, so freeing them here does not affect the write.
        std::free(const_cast<unsigned char*>(data));
        return answerInt(env, writeFicheroSI(type, numSalida, blob));
    });
}

}  // namespace

int rdFicheroTablasSI(int source, int tableId, int firstKey, int secondKey, std::vector<uint8_t>& out)
{
    tablaSITASK reader(static_cast<uint32_t>(source));
    slaveLog(LOG_DEBUG, "source %i", source);
    // Table ids 64 and 65 go to getNIT and ids 66 and 70 go to getSDT. The keys are cut to 16
    // bits, so for example a firstKey of 65537 becomes 1.
    switch (tableId) {
    case 64:
    case 65:
        return reader.getNIT(out, static_cast<uint8_t>(tableId), static_cast<uint16_t>(firstKey))
                   ? 0
                   : RD_TABLAS_SI_NIT_FAILED;
    case 66:
    case 70:
        return reader.getSDT(out, static_cast<uint8_t>(tableId), static_cast<uint16_t>(firstKey),
                             static_cast<uint16_t>(secondKey))
                   ? 0
                   : RD_TABLAS_SI_SDT_FAILED;
    default:
        slaveLog(LOG_WARNING, "Table ID %i not supported", tableId);
        return RD_TABLAS_SI_UNSUPPORTED;
    }
}

int rdFicheroResumen(int source, int idResumen, std::vector<uint8_t>& out)
{
    tablaSITASK reader(static_cast<uint32_t>(source));
    // A summary id of 1 asks for the NIT summary and 2 for the SDT summary. Any other id is
    // refused.
    switch (idResumen) {
    case 2:
        return reader.getResumenSDTs(out) ? 0 : RD_RESUMEN_SDTS_FAILED;
    case 1:
        return reader.getResumenNITs(out) ? 0 : RD_RESUMEN_NITS_FAILED;
    default:
        slaveLog(LOG_WARNING, "id_resumen %i not supported", idResumen);
        return RD_RESUMEN_UNSUPPORTED;
    }
}

int recordText(int type, const std::string& blob, std::string& text)
{
    try {
        // text is assigned only when the conversion finishes. Parsing errors thrown from the
        // helpers or the r2t conversions become TABLAS_SI_MALFORMED.
        switch (type) {
        case TABLA_SI_NIT:
            text = thriftJson(dvb::r2tNIT(tableSections(blob)));
            return 0;
        case TABLA_SI_SDT:
            text = thriftJson(dvb::r2tSDT(tableSections(blob)));
            return 0;
        case TABLA_SI_SDT_OTHER:
            text = thriftJson(sdtOthers(blob));
            return 0;
        case TABLA_SI_LTO:
            text = thriftJson(timeOffsets(blob));
            return 0;
        default:
            slaveLog(LOG_ERR, "PSI/SI unknown table type %i", type);
            return TABLAS_SI_UNKNOWN_TYPE;
        }
    } catch (const std::exception& e) {
        slaveLog(LOG_ERR, "writeFicheroSI: table type %i not stored: %s", type, e.what());
        return TABLAS_SI_MALFORMED;
    }
}

int writeFicheroSI(int type, int numSalida, const std::string& blob)
{
    slaveLog(LOG_INFO, "writeFicheroSI tipo_fichero %i, numSalida %i, tablaSIDatos size %i", type, numSalida,
             static_cast<int>(blob.size()));
    std::string text;
    // The conversion runs before the store, so a malformed blob never reaches the database. The
    // marker is created only after both steps succeed.
    int code = recordText(type, blob, text);
    if (code == 0)
        code = storeRecord(type, numSalida, text);
    if (code == 0)
        createTableMarker(TABLE_NAME);
    return code;
}

// Each class returns its registered method name and its handler. CWwrFicheroTablasSI serves the
// write of SI table files.
std::string CRdFicheroTablasSI::getName() { return METHOD_RD_FICHERO_TABLAS_SI; }
xmlrpc_method2 CRdFicheroTablasSI::getHandler() { return &doRdFicheroTablasSI; }
std::string CRdFicheroResumen::getName() { return METHOD_RD_FICHERO_RESUMEN; }
xmlrpc_method2 CRdFicheroResumen::getHandler() { return &doRdFicheroResumen; }
std::string CWwrFicheroTablasSI::getName() { return METHOD_WR_FICHERO_TABLAS_SI; }
xmlrpc_method2 CWwrFicheroTablasSI::getHandler() { return &doWrFicheroTablasSI; }

}  // namespace vornal
