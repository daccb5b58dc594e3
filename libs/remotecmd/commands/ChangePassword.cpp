// changePassword: a new password for a local account.
#include <string>

#include <constants/platform.h>
#include <remotecmd/commands/Credentials.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/tables/Usuario.h>

#include "Support.h"

namespace vornal_remote_control {

using support::Node;
using vornaldb::sq3::tUsuario;

CmdChangePassword::CmdChangePassword(const Node* command) : Command(command) {}

CmdChangePassword::~CmdChangePassword() = default;

// Each check that fails adds one error and returns before the database is opened, in this order:
// username present, name accepted, password present, password non-empty, password free of '%'.
void CmdChangePassword::runCommand() {
    support::beginResult(mResult, "changePassword");

    const Node* username = support::child(mCommandNode, "username");
    if (username == nullptr) {
        mResult.addError(ERR_INVALID_COMMAND, "No 'username' field found");
        return;
    }
    const std::string name = support::text(username);
    // The comparison is exact and case-sensitive, so "Admin" is refused, with the name itself as
    // the error detail.
    if (name != "admin" && name != "installer") {
        mResult.addError(ERR_USERNAME, name);
        return;
    }
    const Node* password = support::child(mCommandNode, "password");
    if (password == nullptr) {
        mResult.addError(ERR_INVALID_COMMAND, "No 'password' field found");
        return;
    }
    const std::string secret = support::text(password);
    if (secret.empty()) {
        mResult.addError(ERR_PASSWORD, "");
        return;
    }
    if (secret.find('%') != std::string::npos) {
        // The account's writer stores a '%' as a blank: another password
        // than the one sent.
        mResult.addError(ERR_PASSWORD, "'%' not allowed");
        return;
    }
    changePassword(name, secret);
}

// The select and the update run inside one transaction. It is committed only when the update
// succeeded and rolled back in every other case, so a missing account or a failed write leaves the
// stored password as it was.
void CmdChangePassword::changePassword(const std::string& username, const std::string& password) {
    support::Database db(vornal::DB_CONFIG_LOCAL);
    if (!db) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }
    if (dbExec(db.get(), "BEGIN TRANSACTION") != SQLITE_OK) {
        mResult.addError(ERR_DB_ACCESS, "");
        return;
    }

    bool changed = false;
    bool failed = false;
    {
        // Neither accepted name holds a LIKE wildcard, so the pattern matches only the name
        // itself, though SQLite's LIKE ignores ASCII case.
        support::Rows<tUsuario> rows(tUsuario::doSelect(db.get(), " WHERE usuario LIKE %Q ", username.c_str()));
        if (vornaldb::sq3::lastReadFailed()) {
            // Not a missing account: the run is made again.
            failed = true;
        } else if (rows->empty()) {
            mResult.addError(ERR_USERNAME, "User not found");
        } else {
            // Only the first matching row takes the new password.
            tUsuario* account = rows->front();
            account->setClave(vornaldb::tSqlite3parent(password.c_str()));
            changed = account->update(db.get());
            failed = !changed;
        }
    }

    if (changed) {
        if (dbExec(db.get(), "COMMIT") != SQLITE_OK) mResult.addError(ERR_DB_ACCESS, "");
        return;
    }
    // A missing account reaches here with failed still false, so its rollback adds no second error
    // unless the rollback itself fails.
    if (dbExec(db.get(), "ROLLBACK") != SQLITE_OK) failed = true;
    if (failed) mResult.addError(ERR_DB_ACCESS, "");
}

}  // namespace vornal_remote_control
