#pragma once
// The TVs registered for scrambled hospitality channels (table VSecure,
// tables/VSecure.h) and their keys: getVsecureCAMList lists the TVs,
// setVsecureCAMList replaces the list or adds and changes single TVs and
// then has the key generator write the key file again, and
// regenerateVsecureScramblingKey has it make new scrambling keys first.
#include <sqlite3.h>

#include <cstddef>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include <remotecmd/core/Command.h>

namespace vornal_remote_control {

// The key generator and the key file it writes (board paths).
inline const std::string VSECURE_KEY_GENERATOR{"/vornal/bin/vsecurekeys"};
inline const std::string VSECURE_KEY_FILE{"/vornal/datosWeb/ScramblingKeys/vsecurekeyss.txt"};

// Limits of what one setVsecureCAMList may hold, beside the transport's
// (transport/CurlManager.h).
constexpr size_t VSECURE_LIST_TVS_LIMIT = 10000;  // TVs (<cam> elements) of one list; the largest hotels have
                                                   // about 7,000 rooms

// <includePublicKeys> (a flag, optional).  One <cam> per TV in table order:
// <serialNumber>, <hasPublicKey> (1 or 0) and, with the flag, <publicKey>.
class CmdGetVsecureCAMList : public Command {
public:
    explicit CmdGetVsecureCAMList(const rapidxml::xml_node<char>* command);
    ~CmdGetVsecureCAMList() override;
    void runCommand() override;

    // The list element (named name) of the result document, not yet
    // attached; empty, with error 102, when the table cannot be read.
    rapidxml::xml_node<char>* getCamList(bool includePublicKeys, const char* name);

private:
    sqlite3* mDb = nullptr;  // open only inside getCamList
};

// <partialList> (a flag, optional) and <list> with a <cam> per TV: its
// <serialNumber> (exact name) and, in any letter case, <publicKey> (white
// space removed), <manufacturer>, <registerDate>, <ekShared>,
// <description>.  Without the flag the list replaces every TV; with it, a TV
// whose serial number is stored (the same text, letter case aside) is
// changed and any other added.  A new public key empties the encrypted
// shared key and sets estado to 1.  A list of more than
// VSECURE_LIST_TVS_LIMIT TVs is refused with error 103, nothing stored.
class CmdSetVsecureCAMList : public Command {
public:
    explicit CmdSetVsecureCAMList(const rapidxml::xml_node<char>* command);
    ~CmdSetVsecureCAMList() override;
    void runCommand() override;

    // Applies the list in one transaction and, once committed, runs the key
    // generator; true when both worked.  Any failure before the commit (the
    // first write the database refuses included) rolls everything back and
    // leaves the generator alone.
    bool setCamList(const rapidxml::xml_node<char>* list, bool partial);
    // ROLLBACK (error 102 when it fails), then the connection closed.
    void dbRollbackAndClose();

private:
    sqlite3* mDb = nullptr;  // open only inside setCamList
};

// No request fields: the key generator with its regenerate option.
class CmdRegenerateVsecureScramblingKey : public Command {
public:
    explicit CmdRegenerateVsecureScramblingKey(const rapidxml::xml_node<char>* command);
    ~CmdRegenerateVsecureScramblingKey() override;
    void runCommand() override;
};

}  // namespace vornal_remote_control
