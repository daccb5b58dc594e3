// Writer of values in PHP's serialize() format: arrays, objects with
// private or public properties, texts and integers.  The buffer holds NUL
// bytes (private property names), so it is handled by its byte count.
#ifndef XMLRPCCALL_PHPSERIALIZER_H
#define XMLRPCCALL_PHPSERIALIZER_H

#include <string>

namespace vornal {

class PHPSerializer {
public:
    // a:<count>:{
    void beginArray(size_t count);
    // O:<length>:"<class>":<count>:{
    void beginObject(const std::string& className, size_t propertyCount);
    // } (closes an object or an array)
    void end();
    // s:<byte length>:"<text>";
    void writeString(const std::string& text);
    // i:<value>;
    void writeInt(long value);
    void writeStringProperty(const std::string& name, const std::string& text);
    void writeIntProperty(const std::string& name, long value);
    // A NUL-terminated text; null writes an empty text.
    void writeCString(const char* text);

    // The name PHP gives a private property of className: NUL class NUL name.
    static std::string privateName(const std::string& className, const std::string& property);
    // The name of a protected property: NUL * NUL name.
    static std::string protectedName(const std::string& property);

    // Replaces the file at path (under the platform root) with the buffer's
    // bytes: written to a new file beside it and renamed over it, so a reader
    // never sees half a file and a link at that name is replaced, not
    // followed.  True when the file holds the bytes.
    bool writeToFile(const std::string& path) const;

    const std::string& buffer() const { return buffer_; }
    size_t size() const { return buffer_.size(); }

private:
    std::string buffer_;
};

}  // namespace vornal

#endif
