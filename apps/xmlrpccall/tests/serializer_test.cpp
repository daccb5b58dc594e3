// The PHP serialize() writer: lengths in bytes, names with NUL bytes, and a
// file that is replaced whole.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <platform/files.h>
#include <testsupport/testsupport.h>

#include "PHPSerializer.h"

namespace {

using vornal::PHPSerializer;
using namespace std::string_literals;

TEST(PHPSerializer, ElementsAndLengthsInBytes)
{
    PHPSerializer s;
    s.beginArray(2);
    s.writeInt(0);
    s.beginObject("tX", 3);
    s.writeStringProperty(PHPSerializer::privateName("tX", "fa"), "Señal");
    s.writeIntProperty(PHPSerializer::protectedName("fb"), -12);
    s.writeString("key");
    s.writeString("a\";b");  // no escaping: the length delimits
    s.end();
    s.writeInt(1);
    s.writeCString(nullptr);
    s.writeCString("c");
    s.end();
    const std::string expected = "a:2:{i:0;O:2:\"tX\":3:{s:6:\"\0tX\0fa\";s:6:\"Señal\";"
                                 "s:5:\"\0*\0fb\";i:-12;s:3:\"key\";s:4:\"a\";b\";}"
                                 "i:1;s:0:\"\";s:1:\"c\";}"s;
    EXPECT_EQ(s.buffer(), expected);
    EXPECT_EQ(s.size(), expected.size());
}

TEST(PHPSerializer, FileReplacedWholeAndLinksNotFollowed)
{
    vornal::test::ScratchRoot root;
    PHPSerializer s;
    s.writeString("\0x"s);
    // The folder is made when missing.
    root.file("/tmp/.keep");  // the board has /tmp; its vornal folder is made
    ASSERT_TRUE(s.writeToFile("/tmp/vornal/PHPserialize.txt"));
    std::vector<char> bytes;
    ASSERT_NE(vornal::read_char_vector_from_file("/tmp/vornal/PHPserialize.txt", bytes), 0);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "s:2:\"\0x\";"s);
    struct stat st {};
    ASSERT_EQ(stat(root.file("/tmp/vornal/PHPserialize.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A link at the name is replaced; its target keeps its content.
    root.write("/etc/passwd-like", "keep\n");
    ASSERT_TRUE(vornal::DeleteFile("/tmp/vornal/PHPserialize.txt"));
    ASSERT_EQ(symlink(root.file("/etc/passwd-like").c_str(), root.file("/tmp/vornal/PHPserialize.txt").c_str()),
              0);
    PHPSerializer empty;
    ASSERT_TRUE(empty.writeToFile("/tmp/vornal/PHPserialize.txt"));
    ASSERT_EQ(lstat(root.file("/tmp/vornal/PHPserialize.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString("/etc/passwd-like", text));
    EXPECT_EQ(text, "keep\n");
    std::vector<std::string> entries;
    ASSERT_TRUE(vornal::readDirectory("/tmp/vornal", entries));
    EXPECT_EQ(entries, std::vector<std::string>{"PHPserialize.txt"});  // no temporary left

    // A folder that cannot be written: false.
    EXPECT_FALSE(empty.writeToFile("/no/such/folder/file"));
}

}  // namespace
