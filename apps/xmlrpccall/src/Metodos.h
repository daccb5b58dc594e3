// The slave methods xmlrpccall knows: their arguments, client calls and
// outcomes.
#ifndef XMLRPCCALL_METODOS_H
#define XMLRPCCALL_METODOS_H

#include <string>
#include <vector>

#include <zvknet/XmlrpcClient.h>

namespace vornal {

// What a method's run tells the program.
enum class Outcome {
    NO_CALL,  // nothing called: status 0
    BOOLEAN,  // status 0 on success, the failure report and 1 otherwise
    RESULT,   // the value is the exit status
};

struct Metodo {
    const std::string* name;
    Outcome outcome;
    size_t required;          // arguments that must be present
    const char* missing;      // printed when they are not
    bool missingLogged;       // the message is also logged as an error
    // Runs the method with its arguments (a1 first): for BOOLEAN 1 on
    // success and 0 on failure, for RESULT the exit value.
    int (*run)(XmlrpcClient& client, const std::vector<std::string>& args);
};

// The method named exactly name, or null.
const Metodo* findMetodo(const std::string& name);

}  // namespace vornal

#endif
