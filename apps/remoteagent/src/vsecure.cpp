// The registered TVs' public keys, fetched from the server at the end of a
// turn in which it answered.
#include <curl/curl.h>
#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <iterator>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <platform/opendb.h>
#include <remotecmd/core/DbExec.h>
#include <remotecmd/settings/Log.h>
#include <remotecmd/settings/RemoteAgentConfig.h>
#include <remotecmd/tables/VSecure.h>
#include <remotecmd/transport/CurlManager.h>

#include "remoteagent.h"

namespace vornal {

using vornal_remote_control::CurlError;
using vornal_remote_control::CurlManager;
using vornal_remote_control::CurlMemoryStruct;
using vornal_remote_control::logFramework;
using vornal_remote_control::RemoteAgentConfig;
using vornaldb::tSqlite3int;
using vornaldb::tSqlite3parent;
using vornaldb::sq3::tVSecure;

namespace {

using Document = rapidxml::xml_document<char>;
using Node = rapidxml::xml_node<char>;

// Makes an element node whose value is copied into the document's own pool, with size + 1 bringing
// the terminating null, so the node does not point into a string that may be gone by the time the
// document is printed.
Node* element(Document& doc, const char* name, const std::string& value) {
    return doc.allocate_node(rapidxml::node_element, name, doc.allocate_string(value.c_str(), value.size() + 1));
}

// A column value as a string, or the empty string when the column pointer is null.
std::string text(const tSqlite3parent* value) { return value != nullptr ? value->toString() : std::string(); }

}  // namespace

// A database that cannot be opened leaves handle() null, and fetchVsecurePublicKeys then returns
// without touching anything.
VsecureDb::VsecureDb() : db_(openDb(vornaldb::sq3::VSECURE_DB)) {
    if (db_ == nullptr) logFramework(LOG_ERR, "Could not open db: %s", vornaldb::sq3::VSECURE_DB.c_str());
}

VsecureDb::~VsecureDb() {
    if (db_ != nullptr) sqlite3_close(db_);
}

// The unit's id, MAC and serial number go first, then one cam/serialNumber per TV id in the order
// given; ids {"A", "B"} give two cam elements, A before B.
std::string buildPublicKeyRequest(const std::vector<std::string>& tvIds) {
    Document doc;
    Node* root = doc.allocate_node(rapidxml::node_element, "getVsecureCAMPublicKey");
    doc.append_node(root);
    root->append_node(element(doc, "id", RemoteAgentConfig::getHostname()));
    root->append_node(element(doc, "mac", RemoteAgentConfig::getMAC()));
    root->append_node(element(doc, "serialNumber", RemoteAgentConfig::getSerial()));
    Node* list = doc.allocate_node(rapidxml::node_element, "list");
    root->append_node(list);
    for (const std::string& id : tvIds) {
        Node* cam = doc.allocate_node(rapidxml::node_element, "cam");
        cam->append_node(element(doc, "serialNumber", id));
        list->append_node(cam);
    }
    std::string request = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    rapidxml::print(std::back_inserter(request), doc, 0);
    return request;
}

// A non-zero code from httpRequest is taken as a curl code and named by curl_easy_strerror, while
// a thrown CurlError is logged with its own text; either way the reply is freed and nothing is
// returned.
std::optional<std::map<std::string, std::string>> requestPublicKeys(const std::string& request) {
    const std::string url = RemoteAgentConfig::getUrl() + "getVsecureCAMPublicKey";
    CurlMemoryStruct* reply = nullptr;
    try {
        const int code = CurlManager::httpRequest(url.c_str(), &reply, request.c_str());
        if (code != 0) {
            logFramework(LOG_ERR, "Error getting VSecure public keys: %s",
                         curl_easy_strerror(static_cast<CURLcode>(code)));
            vornal_remote_control::deleteCurlMemoryStruct(reply);
            return std::nullopt;
        }
    } catch (const CurlError& e) {
        logFramework(LOG_ERR, "Error getting VSecure public keys: %s", e.what());
        vornal_remote_control::deleteCurlMemoryStruct(reply);
        return std::nullopt;
    }
    // The body is copied out before the reply is freed.
    std::string body(reply->memory, reply->size);
    vornal_remote_control::deleteCurlMemoryStruct(reply);

    Document doc;
    // A body that fitDocument does not pass is logged as unparseable and never reaches the parser.
    if (vornal_remote_control::fitDocument(body.c_str()) != vornal_remote_control::DocumentFit::Fits) {
        logFramework(LOG_ERR, "Could not parse 'getVsecureCAMPublicKeyReply'");
        return std::nullopt;
    }
    try {
        // rapidxml parses in place and writes into its buffer, so it is given a copy in the
        // document's pool, which lives as long as the nodes that point into it.
        doc.parse<0>(doc.allocate_string(body.c_str(), body.size() + 1));
    } catch (const rapidxml::parse_error&) {
        logFramework(LOG_ERR, "Could not parse 'getVsecureCAMPublicKeyReply'");
        return std::nullopt;
    }
    Node* root = doc.first_node();
    if (root == nullptr) {
        logFramework(LOG_ERR, "Could not parse 'getVsecureCAMPublicKeyReply'");
        return std::nullopt;
    }
    // The root's name is compared without regard to case.
    if (strcasecmp(root->name(), "getVsecureCAMPublicKeyReply") != 0) {
        logFramework(LOG_ERR, "Could not find 'getVsecureCAMPublicKeyReply' element");
        return std::nullopt;
    }
    Node* list = root->first_node("list");
    if (list == nullptr) {
        logFramework(LOG_ERR, "Could not find 'getVsecureCAMPublicKeyReply/list' element");
        return std::nullopt;
    }
    std::map<std::string, std::string> keys;
    // A cam with no serialNumber, an empty one, or no publicKey is logged and skipped, so its TV
    // counts as left out of the reply; when a serial number comes twice, the later key wins.
    for (Node* cam = list->first_node("cam"); cam != nullptr; cam = cam->next_sibling("cam")) {
        Node* serial = cam->first_node("serialNumber");
        if (serial == nullptr) {
            logFramework(LOG_ERR, "Could not find 'cam/serialNumber' element");
            continue;
        }
        const std::string id(serial->value(), serial->value_size());
        if (id.empty()) {
            logFramework(LOG_ERR, "'cam/serialNumber' has no length");
            continue;
        }
        Node* publicKey = cam->first_node("publicKey");
        if (publicKey == nullptr) {
            logFramework(LOG_ERR, "Could not find 'cam/publicKey' element");
            continue;
        }
        std::string key;
        // White space anywhere in the key is dropped: "AB\n CD" is stored as "ABCD". The cast to
        // unsigned char keeps isspace away from negative values.
        for (size_t i = 0; i < publicKey->value_size(); ++i)
            if (!std::isspace(static_cast<unsigned char>(publicKey->value()[i]))) key += publicKey->value()[i];
        logFramework(LOG_DEBUG, "Got public key (size %i) for TVID %s", static_cast<int>(key.size()), id.c_str());
        keys[id] = key;
    }
    return keys;
}

// Only rows not given up (Error not '1'), with no key and with a client id are asked for. The Free
// holder frees the selected vector on every return below.
void fetchVsecurePublicKeys(VsecureDb& holder) {
    sqlite3* db = holder.handle();
    if (db == nullptr) return;
    std::vector<tVSecure*>* rows =
        tVSecure::doSelect(db, "WHERE Error!='1' AND (K_Publica='' OR K_Publica IS NULL) AND idCliente!=''");
    struct Free {
        std::vector<tVSecure*>* rows;
        ~Free() { tVSecure::freeVector(rows); }
    } owner{rows};
    if (rows->empty()) return;

    std::vector<std::string> ids;
    for (tVSecure* row : *rows) ids.push_back(text(row->idCliente));
    const auto keys = requestPublicKeys(buildPublicKeyRequest(ids));
    if (!keys) return;  // an outage gives no TV up

    // Every row's change in one transaction: one write to the disk, the
    // lock held only while the rows are written, and a write the database
    // refuses leaves every row as it was (the next turn asks again).
    if (vornal_remote_control::dbExec(db, "BEGIN IMMEDIATE TRANSACTION") != SQLITE_OK) {
        logFramework(LOG_ERR, "Could not store VSecure public keys: %s", sqlite3_errmsg(db));
        return;
    }
    // A write refused: logged, and the rows left as they were.
    const auto giveUp = [db] {
        logFramework(LOG_ERR, "Could not store VSecure public keys: %s", sqlite3_errmsg(db));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    };
    tVSecure::Writer writer(db);
    for (tVSecure* row : *rows) {
        const std::string id = text(row->idCliente);
        const auto found = keys->find(id);
        if (found == keys->end()) {
            logFramework(LOG_ERR, "TVID %s is missing from getVsecureCAMPublicKeyReply", id.c_str());
            // Reintentos is read with strtol, so an empty value counts as 0. From 0 this miss
            // stores 1; from 2 it makes 3, which is above 2, so the TV is marked Error 1 and its
            // count reset. A TV is therefore given up at its third miss.
            const long misses = std::strtol(text(row->Reintentos).c_str(), nullptr, 10) + 1;
            if (misses > 2) {
                row->setReintentos(tSqlite3int(0));
                row->setError(tSqlite3int(1));
            } else {
                row->setReintentos(tSqlite3int(misses));
            }
        } else if (!found->second.empty()) {
            row->setReintentos(tSqlite3int(0));
            row->setError(tSqlite3int(0));
            row->setK_Publica(tSqlite3parent(found->second.c_str()));
        } else {
            logFramework(LOG_INFO, "No public key for %s was set", id.c_str());
            row->setReintentos(tSqlite3int(0));
            row->setError(tSqlite3int(1));
        }
        // A refused update, or a transaction that has already ended (autocommit back on), rolls
        // back every row written so far and ends the fetch.
        if (!writer.update(*row) || sqlite3_get_autocommit(db) != 0) return giveUp();
    }
    // A failed commit rolls back too, so the next turn asks again for the same TVs.
    if (vornal_remote_control::dbExec(db, "COMMIT") != SQLITE_OK) giveUp();
}

// The connection is opened for this fetch only and is closed when db goes out of scope; the agent
// state is not used.
void fetchVsecurePublicKeys(AgentState&) {
    VsecureDb db;
    fetchVsecurePublicKeys(db);
}

}  // namespace vornal
