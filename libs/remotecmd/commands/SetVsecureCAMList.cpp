// setVsecureCAMList: the registered TVs replaced, added or changed in one
// transaction, then the key file written again by the key generator.
#include <syslog.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include <platform/opendb.h>
#include <platform/timefuncs.h>
#include <remotecmd/commands/VsecureCamList.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/tables/VSecure.h>
#include <remotecmd/transport/CurlManager.h>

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

// A TV that is not registered yet, registered today: the database chooses
// its id.
std::unique_ptr<tVSecure> newTv(const std::string& serial, const std::string& today) {
    auto tv = std::make_unique<tVSecure>();
    tv->setIdCliente(tSqlite3parent(serial.c_str()));
    tv->setAlta(tSqlite3parent(today.c_str()));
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

// The <cam> children of a list in document order (exact name): the bound
// counts them as the list is applied.
const Node* nextCam(const Node* cam) {
    while (cam != nullptr && cam->type() != rapidxml::node_element) cam = cam->next_sibling("cam", 3, true);
    return cam;
}
const Node* firstCam(const Node* list) { return nextCam(support::child(list, "cam")); }
const Node* followingCam(const Node* cam) { return nextCam(cam->next_sibling("cam", 3, true)); }

// A serial number as a literal LIKE pattern compares it: up to a NUL, ASCII
// letters in one case.
std::string serialKey(const std::string& serial) {
    std::string key(serial.c_str());
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The registered TVs of a partial list's transaction, read once: each
// serial number to the id of the first row (in table order) that holds it,
// so a TV is found without reading the table again; the TVs the list adds
// join as they are inserted.
class Registered {
public:
    bool read(sqlite3* db) {
        tVSecure::Serials rows;
        if (!tVSecure::readSerials(db, rows)) return false;
        for (const auto& [id, serial] : rows) ids_.emplace(serialKey(serial), id);
        return true;
    }
    const sqlite3_int64* find(const std::string& serial) const {
        const auto found = ids_.find(serialKey(serial));
        return found != ids_.end() ? &found->second : nullptr;
    }
    void add(const std::string& serial, sqlite3_int64 id) { ids_.emplace(serialKey(serial), id); }

private:
    std::map<std::string, sqlite3_int64> ids_;
};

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
    // A list past the bound is refused whole, before anything is stored.
    size_t cams = 0;
    for (const Node* cam = firstCam(list); cam != nullptr && cams <= VSECURE_LIST_TVS_LIMIT; cam = followingCam(cam))
        ++cams;
    if (cams > VSECURE_LIST_TVS_LIMIT) {
        logRefusal(LOG_WARNING, "setVsecureCAMList of more than %zu TVs refused", VSECURE_LIST_TVS_LIMIT);
        mResult.addError(ERR_INVALID_VALUE, "more than " + std::to_string(VSECURE_LIST_TVS_LIMIT) + " TVs");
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
    // Not an unknown TV when the table cannot be read: it would be
    // registered twice.
    Registered registered;
    if (partial && !registered.read(mDb)) {
        mResult.addError(ERR_DB_ACCESS, "");
        dbRollbackAndClose();
        return false;
    }

    // The first failure ends the list; the writer's statements end before
    // the connection is closed.
    ErrorCode failure = ERR_NONE;
    const char* detail = "";
    const std::string today = localDate();  // one date for the whole list
    {
        tVSecure::Writer writer(mDb);
        for (const Node* cam = firstCam(list); cam != nullptr; cam = followingCam(cam)) {
            const Node* serialNumber = support::child(cam, "serialNumber");
            if (serialNumber == nullptr) {
                failure = ERR_INVALID_COMMAND;
                detail = "No 'serialNumber' element found";
                break;
            }
            const std::string serial = support::text(serialNumber);

            std::unique_ptr<tVSecure> tv;
            if (const sqlite3_int64* id = partial ? registered.find(serial) : nullptr) {
                support::Rows<tVSecure> rows(
                    tVSecure::doSelect(mDb, " WHERE idVSecure = %lld ", static_cast<long long>(*id)));
                if (vornaldb::sq3::lastReadFailed() || rows->empty()) {
                    failure = ERR_DB_ACCESS;
                    break;
                }
                tv = std::make_unique<tVSecure>(*rows->front());
                tv->setIdCliente(tSqlite3parent(serial.c_str()));
            }
            const bool known = tv != nullptr;
            if (!known) tv = newTv(serial, today);
            applyFields(cam, *tv);
            // A write the database refused: nothing of the list stays, and
            // the TVs after it would hold the write lock for nothing (or,
            // once SQLite gave the transaction up, be stored on their own).
            const bool written = known ? writer.update(*tv) : writer.insert(*tv);
            if (!written || sqlite3_get_autocommit(mDb) != 0) {
                failure = ERR_DB_ACCESS;
                break;
            }
            if (partial && !known && tv->idVSecure != nullptr && tv->idVSecure->text != nullptr)
                registered.add(serial, std::strtoll(tv->idVSecure->text, nullptr, 10));
        }
    }
    if (failure != ERR_NONE) {
        mResult.addError(failure, detail);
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
    // A transaction SQLite already gave up has nothing left to undo.
    if (sqlite3_get_autocommit(mDb) == 0 && sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
        mResult.addError(ERR_DB_ACCESS, "");
    sqlite3_close(mDb);
    mDb = nullptr;
}

}  // namespace vornal_remote_control
