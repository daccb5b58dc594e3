// setVsecureCAMList: the registered TVs replaced, added or changed in one
// transaction, then the key file written again by the key generator.
#include <ctime>
#include <memory>
#include <string>

#include <platform/opendb.h>
#include <platform/timefuncs.h>
#include <remotecmd/commands/VsecureCamList.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/tables/VSecure.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tVSecure;

namespace {

// Today in the unit's local time, as "%Y-%m-%d".
std::string localDate() {
    ::tzset();
    const time_t now = static_cast<time_t>(vornal::platformtime::unixNow());
    struct tm local {};
    char text[32] = "";
    if (::localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// A public key as it is compared and stored: every blank, tab, line feed,
// carriage return, vertical tab and form feed removed.
std::string withoutWhiteSpace(const std::string& text) {
    std::string key;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') key += c;
    return key;
}

// A TV that is not registered yet: the database chooses its id.
std::unique_ptr<tVSecure> newTv(const std::string& serial) {
    auto tv = std::make_unique<tVSecure>();
    tv->setIdCliente(tSqlite3parent(serial.c_str()));
    tv->setAlta(tSqlite3parent(localDate().c_str()));
    tv->setFabricante(tSqlite3parent(""));
    tv->setDescripcion(tSqlite3parent(""));
    tv->setK_Publica(tSqlite3parent(""));
    tv->setEK_Shared(tSqlite3parent(""));
    tv->setReintentos(tSqlite3int(0));
    tv->setError(tSqlite3int(0));
    tv->setEstado(tSqlite3int(1));
    return tv;
}

// The fields of a <cam> element, in document order, names in any letter
// case; the last of a name given twice wins.
void applyFields(const Node* cam, tVSecure& tv) {
    for (const Node* field = cam->first_node(); field != nullptr; field = field->next_sibling()) {
        if (field->type() != rapidxml::node_element) continue;
        const std::string name(field->name(), field->name_size());
        const std::string value = support::text(field);
        if (support::sameIgnoringCase(name, "publicKey")) {
            const std::string key = withoutWhiteSpace(value);
            if (key == (tv.K_Publica != nullptr ? tv.K_Publica->toString() : "")) continue;
            // A new key: the shared key must be encrypted for it again.
            tv.setK_Publica(tSqlite3parent(key.c_str()));
            tv.setEK_Shared(tSqlite3parent(""));
            tv.setEstado(tSqlite3int(1));
        } else if (support::sameIgnoringCase(name, "manufacturer")) {
            tv.setFabricante(tSqlite3parent(value.c_str()));
        } else if (support::sameIgnoringCase(name, "registerDate")) {
            tv.setAlta(tSqlite3parent(value.c_str()));
        } else if (support::sameIgnoringCase(name, "ekShared")) {
            tv.setEK_Shared(tSqlite3parent(value.c_str()));
        } else if (support::sameIgnoringCase(name, "description")) {
            tv.setDescripcion(tSqlite3parent(value.c_str()));
        }
    }
}

}  // namespace

CmdSetVsecureCAMList::CmdSetVsecureCAMList(const Node* command) : Command(command) {}

CmdSetVsecureCAMList::~CmdSetVsecureCAMList() {
    if (mDb != nullptr) sqlite3_close(mDb);
}

void CmdSetVsecureCAMList::runCommand() {
    support::beginResult(mResult, "setVsecureCAMList");
    const bool partial = support::flag(mCommandNode, "partialList");
    setCamList(support::child(mCommandNode, "list"), partial);
}

bool CmdSetVsecureCAMList::setCamList(const Node* list, bool partial) {
    if (list == nullptr) {
        mResult.addError(ERR_INVALID_COMMAND, "No 'list' element found");
        return false;
    }
    mDb = openDb(vornaldb::sq3::VSECURE_DB);
    if (mDb == nullptr) {
        mResult.addError(ERR_DB_ACCESS, "");
        return false;
    }
    if (dbExec(mDb, "BEGIN TRANSACTION") != SQLITE_OK) {
        mResult.addError(ERR_DB_ACCESS, "");
        sqlite3_close(mDb);
        mDb = nullptr;
        return false;
    }
    // The old TVs must not stay beside the new list.
    if (!partial && !tVSecure::deleteAll(mDb, false)) {
        mResult.addError(ERR_DB_ACCESS, "");
        dbRollbackAndClose();
        return false;
    }

    bool allGood = true;
    for (const Node* cam = support::child(list, "cam"); cam != nullptr; cam = cam->next_sibling("cam", 3, true)) {
        if (cam->type() != rapidxml::node_element) continue;
        const Node* serialNumber = support::child(cam, "serialNumber");
        if (serialNumber == nullptr) {
            mResult.addError(ERR_INVALID_COMMAND, "No 'serialNumber' element found");
            dbRollbackAndClose();
            return false;
        }
        const std::string serial = support::text(serialNumber);

        std::unique_ptr<tVSecure> tv;
        if (partial) {
            // The serial number itself, not a pattern: '%' would change
            // another TV's key, and with it who receives the shared key.
            support::Rows<tVSecure> rows(tVSecure::doSelect(mDb, " WHERE idCliente LIKE %Q ESCAPE '\\' ",
                                                            support::literalPattern(serial).c_str()));
            if (vornaldb::sq3::lastReadFailed()) {
                // Not an unknown TV: it would be registered twice.
                mResult.addError(ERR_DB_ACCESS, "");
                dbRollbackAndClose();
                return false;
            }
            if (!rows->empty()) {
                tv = std::make_unique<tVSecure>(*rows->front());
                tv->setIdCliente(tSqlite3parent(serial.c_str()));
            }
        }
        const bool registered = tv != nullptr;
        if (!registered) tv = newTv(serial);
        applyFields(cam, *tv);
        if (!(registered ? tv->update(mDb) : tv->insert(mDb))) {
            mResult.addError(ERR_DB_ACCESS, "");
            allGood = false;
        }
    }
    if (!allGood) {
        dbRollbackAndClose();
        return false;
    }
    if (dbExec(mDb, "COMMIT") != SQLITE_OK) {
        mResult.addError(ERR_DB_ACCESS, "");
        dbRollbackAndClose();
        return false;
    }
    sqlite3_close(mDb);
    mDb = nullptr;

    if (support::runProgram(VSECURE_KEY_GENERATOR, {VSECURE_KEY_FILE}) != 0) {
        mResult.addError(ERR_SCRAMBLING_KEY, "");
        return false;
    }
    return true;
}

void CmdSetVsecureCAMList::dbRollbackAndClose() {
    if (mDb == nullptr) return;
    if (sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) mResult.addError(ERR_DB_ACCESS, "");
    sqlite3_close(mDb);
    mDb = nullptr;
}

}  // namespace vornal_remote_control
