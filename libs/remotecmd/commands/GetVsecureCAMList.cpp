// getVsecureCAMList: the registered TVs, with or without their public keys.
#include <platform/opendb.h>
#include <remotecmd/commands/VsecureCamList.h>
#include <remotecmd/tables/VSecure.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::sq3::tVSecure;

CmdGetVsecureCAMList::CmdGetVsecureCAMList(const Node* command) : Command(command) {}

// Closes the handle only when getCamList was left between its open and its close, because
// getCamList nulls mDb after closing it, so the handle is never closed twice.
CmdGetVsecureCAMList::~CmdGetVsecureCAMList() {
    if (mDb != nullptr) sqlite3_close(mDb);
}

void CmdGetVsecureCAMList::runCommand() {
    Node* result = support::beginResult(mResult, "getVsecureCAMList");
    // The flag only decides whether each cam gets a publicKey child, and hasPublicKey is written
    // either way.
    const bool includePublicKeys = support::flag(mCommandNode, "includePublicKeys");
    result->append_node(getCamList(includePublicKeys, "list"));
}

Node* CmdGetVsecureCAMList::getCamList(bool includePublicKeys, const char* name) {
    Node* list = mResult.allocate_node(name, nullptr);
    mDb = openDb(vornaldb::sq3::VSECURE_DB);
    // The empty list is still returned and appended, so the reply holds an empty list next to the
    // error.
    if (mDb == nullptr) {
        mResult.addError(ERR_DB_ACCESS, "");
        return list;
    }
    {
        // The block ends rows before the handle is closed below, so the rows are released while
        // the database is still open.
        support::Rows<tVSecure> rows(tVSecure::doSelect(mDb, ""));
        if (vornaldb::sq3::lastReadFailed()) {
            // Not a headend without TVs: the server must not take it for one.
            mResult.addError(ERR_DB_ACCESS, "");
        } else {
            for (const tVSecure* row : *rows) {
                // A row without idCliente still yields a cam, with a serialNumber node that has no
                // value.
                const char* serial = row->idCliente != nullptr ? row->idCliente->text : nullptr;
                const std::string key = row->K_Publica != nullptr ? row->K_Publica->toString() : "";
                Node* cam = mResult.allocate_node("cam", nullptr);
                cam->append_node(mResult.allocate_node("serialNumber", serial));
                // A missing K_Publica and one whose text is empty both give an empty key, so both
                // read "0".
                cam->append_node(mResult.allocate_node("hasPublicKey", key.empty() ? "0" : "1"));
                if (includePublicKeys)
                    cam->append_node(mResult.allocate_node("publicKey", key.empty() ? nullptr : key.c_str()));
                list->append_node(cam);
            }
        }
    }
    sqlite3_close(mDb);
    // Cleared so that the destructor does not close the handle a second time.
    mDb = nullptr;
    return list;
}

}  // namespace vornal_remote_control
