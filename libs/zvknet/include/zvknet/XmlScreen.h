// Check of an XML-RPC document before the XML-RPC library parses it: the
// forms that the library cannot take safely are refused.
#ifndef ZVKNET_XMLSCREEN_H
#define ZVKNET_XMLSCREEN_H

#include <cstddef>
#include <string>

namespace vornal {

// Fault code of a refused document: the library's own code for a call or a
// reply that is not proper XML-RPC.
const int FAULT_XML_REFUSED = -503;

// True when the document (a call or a reply) may be handed to the library.
// Only the forms XML-RPC needs pass, so that this screen reads the document
// as the library's parser does.  Refused, with the reason in *why: a NUL
// byte, a UTF-16 or UTF-32 byte-order mark, a declared encoding other than
// UTF-8 or US-ASCII, a comment, CDATA section or document type declaration
// (the parser expands entities without bound), a processing instruction
// after the XML declaration, and an <i8> (or <ex:i8>) whose text is not a
// decimal integer inside the 64-bit range (the library crashes while
// reporting it).
bool screenXmlrpcDocument(const char* xml, size_t length, std::string* why = nullptr);

}  // namespace vornal

#endif
