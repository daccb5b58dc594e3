// PHP serialize() writer.
#include "PHPSerializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <platform/files.h>
#include <platform/paths.h>

namespace vornal {

void PHPSerializer::beginArray(size_t count)
{
    // The reader expects exactly count key-value pairs before end() closes the array.
    buffer_ += "a:" + std::to_string(count) + ":{";
}

void PHPSerializer::beginObject(const std::string& className, size_t propertyCount)
{
    // The length is the class name's byte count: "tVersionesE" gives O:11.
    buffer_ += "O:" + std::to_string(className.size()) + ":\"" + className + "\":" +
               std::to_string(propertyCount) + ":{";
}

void PHPSerializer::end() { buffer_ += "}"; }

void PHPSerializer::writeString(const std::string& text)
{
    // The length counts bytes, not characters, so the UTF-8 "Señal" gives s:6.
    buffer_ += "s:" + std::to_string(text.size()) + ":\"";
    buffer_ += text;
    buffer_ += "\";";
}

void PHPSerializer::writeInt(long value) { buffer_ += "i:" + std::to_string(value) + ";"; }

void PHPSerializer::writeStringProperty(const std::string& name, const std::string& text)
{
    writeString(name);
    writeString(text);
}

void PHPSerializer::writeIntProperty(const std::string& name, long value)
{
    writeString(name);
    writeInt(value);
}

void PHPSerializer::writeCString(const char* text) { writeString(text != nullptr ? text : ""); }

std::string PHPSerializer::privateName(const std::string& className, const std::string& property)
{
    // Built from a one-byte string because the name starts with NUL, which a C literal would end
    // at. ("tVersiones", "fnombre") gives 1+10+1+7 = 19 bytes, the s:19 seen in the test.
    std::string name(1, '\0');
    name += className;
    name += '\0';
    name += property;
    return name;
}

std::string PHPSerializer::protectedName(const std::string& property)
{
    std::string name(1, '\0');
    name += "*";
    name += '\0';
    name += property;
    return name;
}

bool PHPSerializer::writeToFile(const std::string& path) const
{
    const std::string target = rootedPath(path);
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    // Creates only the last folder level; an existing folder is accepted.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    std::string temporary = target + ".XXXXXX";
    // mkstemp replaces the XXXXXX in place and creates the file with mode 0600, hence the fchmod
    // that follows.
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return false;
    // Readable by the web back end, as a file written in place would be.
    const bool ready = fchmod(fd, 0644) == 0;
    // Closed before writeBufferToFile reopens the file by name.
    close(fd);
    if (!ready || !writeBufferToFile(temporary, buffer_.data(), buffer_.size()) ||
        std::rename(temporary.c_str(), target.c_str()) != 0) {
        // On any failure the temporary file is removed and the target is left untouched.
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace vornal
