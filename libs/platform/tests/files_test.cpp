/*
 * Checks the platform file and string helpers inside a vornal::test::ScratchRoot, under which
 * absolute paths such as /vornal/... land beneath root.path(), as the FileExists check in the
 * first test shows. Each test makes its own root and creates the folders it needs with
 * createDirectory. It then writes through one helper and reads back through another, so a fault in
 * either shows as a mismatch. Failing reads return 0 or false, and the out-parameters are seeded
 * with sentinel values such as {'k'} so each check also proves they were left alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "testsupport/testsupport.h"

namespace {

TEST(Files, WholeFilesAndByteVectorsKeepEveryByte) {
    vornal::test::ScratchRoot root;
    ASSERT_EQ(vornal::createDirectory("/vornal/datosWeb/tablasSI", 0774), 0);
    // The bytes include inner NULs and 0xFF, so a reader that stops at a NUL or at a byte above
    // 0x7F would lose the tail.
    const std::vector<char> bytes = {'\x47', '\0', '\x10', '\0', '\xff'};
    ASSERT_TRUE(vornal::write_char_vector_to_file(bytes, "/vornal/datosWeb/tablasSI/NIT_table", false));
    // Seeded with 'x' so that the equality below shows a read replaces the vector's content rather
    // than appending to it.
    std::vector<char> back = {'x'};
    // A successful read returns non-zero; 0 means no file, as the missing-file case below shows.
    ASSERT_NE(vornal::read_char_vector_from_file("/vornal/datosWeb/tablasSI/NIT_table", back), 0);
    EXPECT_EQ(back, bytes);
    // Really under the root, not at the board's path.
    EXPECT_TRUE(vornal::FileExists(root.path() + "/vornal/datosWeb/tablasSI/NIT_table"));

    std::vector<char> untouched = {'k'};
    // A missing file gives 0, and the seeded vector still holds only 'k' afterwards.
    EXPECT_EQ(vornal::read_char_vector_from_file("/vornal/missing", untouched), 0);
    EXPECT_EQ(untouched, std::vector<char>{'k'});

    // A buffer by its length: inner NULs kept, nothing past the length.
    const char buffer[] = "a\0b\0tail";
    // The array holds 9 bytes (8 characters plus the terminator), and a length of 4 takes exactly
    // 'a', NUL, 'b', NUL.
    ASSERT_TRUE(vornal::writeBufferToFile("/vornal/buffer", buffer, 4));
    ASSERT_NE(vornal::read_char_vector_from_file("/vornal/buffer", back), 0);
    EXPECT_EQ(back, (std::vector<char>{'a', '\0', 'b', '\0'}));
    // A length of 0 still creates the file: the read succeeds and empties back, so an empty file
    // counts as a file and not as a failure.
    ASSERT_TRUE(vornal::writeBufferToFile("/vornal/buffer", buffer, 0));
    EXPECT_NE(vornal::read_char_vector_from_file("/vornal/buffer", back), 0);
    EXPECT_TRUE(back.empty());
    // The parent folder is not created on demand, so the write fails.
    EXPECT_FALSE(vornal::writeBufferToFile("/vornal/no/such/folder/buffer", buffer, 4));

    // std::map iterates keys in ascending order, so key 1's "ab" is written before key 2's "c",
    // although it is listed second: "abc".
    std::map<uint16_t, std::vector<char>> parts = {{2, {'c'}}, {1, {'a', 'b'}}};
    ASSERT_NE(vornal::writeCharVectorMapToFile(parts, "/vornal/map"), 0);
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString("/vornal/map", text));
    EXPECT_EQ(text, "abc");

    // /etc is made under the scratch root like every other path here.
    ASSERT_EQ(vornal::createDirectory("/etc", 0755), 0);
    // Both "\r\n" and "\n" end a line, "\n\n" yields one empty line, and the last line is kept
    // without a newline, giving four entries.
    ASSERT_TRUE(vornal::writeStringToFile("/etc/lines", "one\r\ntwo\n\nfour"));
    std::vector<std::string> lines;
    ASSERT_NE(vornal::readTXTFileToStringVector("/etc/lines", lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "four"}));
    EXPECT_EQ(vornal::readTXTFileToStringVector("/etc/none", lines), 0);
}

// Something other than a regular file where a file is read (a directory
// throws at the first read, a FIFO blocks the open) counts as no file, with
// one error line, and leaves the caller's data alone.
TEST(Files, WhatIsNotARegularFileReadsAsNoFile) {
    vornal::test::ScratchRoot root;
    // A directory now stands at the path the first test used as a file.
    ASSERT_EQ(vornal::createDirectory("/vornal/datosWeb/tablasSI/NIT_table", 0755), 0);
    // mkfifo is a plain system call, so it needs the real path with root.path() in front.
    ASSERT_EQ(::mkfifo((root.path() + "/vornal/fifo").c_str(), 0644), 0);
    std::vector<std::string> registro;
    // Only LOG_ERR lines are kept, so any lower-priority chatter from the helpers does not affect
    // the count below.
    vornal::setLogCapture([&](int prioridad, const std::string& linea) {
        if (prioridad == LOG_ERR) registro.push_back(linea);
    });
    for (const char* ruta : {"/vornal/datosWeb/tablasSI/NIT_table", "/vornal/fifo"}) {
        SCOPED_TRACE(ruta);
        registro.clear();
        std::vector<char> bytes = {'k'};
        std::vector<uint8_t> octetos = {7};
        std::string texto = "previo";
        std::vector<std::string> lineas = {"previa"};
        EXPECT_EQ(vornal::read_char_vector_from_file(ruta, bytes), 0);
        EXPECT_EQ(vornal::read_char_vector_from_file(ruta, octetos), 0);
        EXPECT_FALSE(vornal::readFILEtoString(ruta, texto));
        EXPECT_EQ(vornal::readTXTFileToStringVector(ruta, lineas), 0);
        EXPECT_EQ(bytes, std::vector<char>{'k'});
        EXPECT_EQ(octetos, std::vector<uint8_t>{7});
        EXPECT_EQ(texto, "previo");
        EXPECT_EQ(lineas, std::vector<std::string>{"previa"});
        // Four reads give four lines, so each helper logs exactly one error for each refused path.
        ASSERT_EQ(registro.size(), 4u);
        for (const std::string& linea : registro)
            EXPECT_NE(linea.find("no es un fichero regular"), std::string::npos) << linea;
    }
    // The lambda refers to registro, which dies when the test ends, so the capture must be cleared
    // before that.
    vornal::setLogCapture({});
}

// A replaced file is whole or untouched: a temporary left by an interrupted
// write (even a link planted in its place) is no obstacle and nothing is
// written through it; a failed replacement keeps the old file.
TEST(Files, ReplacedFilesAreWholeOrUntouched) {
    vornal::test::ScratchRoot root;
    ASSERT_EQ(vornal::createDirectory("/mnt/storage/state", 0775), 0);
    const std::string outside = root.file("/outside");
    root.write("/outside", "outside");
    // A link planted at the name that replaceFile uses for its temporary, pointing at a file
    // outside the state folder.
    ASSERT_EQ(::symlink(outside.c_str(), root.file("/mnt/storage/state/status.tmp").c_str()), 0);
    // 0 means the replacement succeeded.
    ASSERT_EQ(vornal::replaceFile("/mnt/storage/state/status", "first", 0600), 0);
    std::string text;
    ASSERT_TRUE(vornal::readFILEtoString("/mnt/storage/state/status", text));
    EXPECT_EQ(text, "first");
    ASSERT_TRUE(vornal::readFILEtoString("/outside", text));
    EXPECT_EQ(text, "outside");
    // The temporary name is gone after success, so a later call starts clean.
    EXPECT_FALSE(vornal::FileExists("/mnt/storage/state/status.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(root.file("/mnt/storage/state/status").c_str(), &st), 0);
    // Masking with 07777 compares only the permission bits, which must equal the mode argument.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // An empty content also replaces the file and reads back as "".
    ASSERT_EQ(vornal::replaceFile("/mnt/storage/state/status", "", 0644), 0);
    ASSERT_TRUE(vornal::readFILEtoString("/mnt/storage/state/status", text));
    EXPECT_EQ(text, "");
    ASSERT_EQ(vornal::replaceFile("/mnt/storage/state/status", "second", 0644), 0);
    // A directory in the file's place: the rename fails, the temporary goes.
    ASSERT_EQ(vornal::createDirectory("/mnt/storage/state/dir/sub", 0775), 0);
    // -2 reports a failed rename; -1 (below) reports a missing folder.
    EXPECT_EQ(vornal::replaceFile("/mnt/storage/state/dir", "x", 0644), -2);
    EXPECT_FALSE(vornal::FileExists("/mnt/storage/state/dir.tmp"));
    EXPECT_EQ(vornal::replaceFile("/mnt/storage/none/status", "x", 0644), -1);
    // After both failures, the file keeps the last successful content.
    ASSERT_TRUE(vornal::readFILEtoString("/mnt/storage/state/status", text));
    EXPECT_EQ(text, "second");
}

TEST(Files, MarkersMovesAndListings) {
    vornal::test::ScratchRoot root;
    ASSERT_EQ(vornal::createDirectory("/tmp/vornal/BBDDTablas", 0774), 0);
    // Creating a folder that already exists still returns 0.
    EXPECT_EQ(vornal::createDirectory("/tmp/vornal/BBDDTablas", 0774), 0);
    ASSERT_TRUE(vornal::createEmptyFile("/tmp/vornal/BBDDTablas/Salidas"));
    ASSERT_TRUE(vornal::createEmptyFile("/tmp/vornal/BBDDTablas/psu0"));
    ASSERT_TRUE(vornal::createEmptyFile("/tmp/vornal/BBDDTablas/psu1"));
    std::vector<std::string> entries;
    ASSERT_TRUE(vornal::readDirectory("/tmp/vornal/BBDDTablas", entries));
    // The expected order is byte order ('S' is below 'p'), and no "." or ".." entries appear.
    EXPECT_EQ(entries, (std::vector<std::string>{"Salidas", "psu0", "psu1"}));
    // Only names with "psu" are listed, so "Salidas" is left out.
    EXPECT_EQ(vornal::findFilesDirectory("/tmp/vornal/BBDDTablas", "psu"),
              (std::vector<std::string>{"psu0", "psu1"}));
    EXPECT_FALSE(vornal::readDirectory("/tmp/vornal/none", entries));

    // The move succeeds onto a name that already exists.
    ASSERT_TRUE(vornal::moveFile("/tmp/vornal/BBDDTablas/psu1", "/tmp/vornal/BBDDTablas/Salidas"));
    EXPECT_FALSE(vornal::FileExists("/tmp/vornal/BBDDTablas/psu1"));
    EXPECT_TRUE(vornal::DeleteFile("/tmp/vornal/BBDDTablas/Salidas"));
    // Deleting a file that is already gone still reports success.
    EXPECT_TRUE(vornal::DeleteFile("/tmp/vornal/BBDDTablas/Salidas"));  // gone already
    EXPECT_FALSE(vornal::FileExists("/tmp/vornal/BBDDTablas/Salidas"));
    // A component of the path is a regular file, so the result is negative rather than 0.
    EXPECT_LT(vornal::createDirectory("/tmp/vornal/BBDDTablas/psu0/sub", 0774), 0);  // a file in the way
    // printf adds no newline, so the exact "a b" shows the output is returned without trimming or
    // additions.
    EXPECT_EQ(vornal::execCmd("printf 'a b'"), "a b");
}

TEST(Strings, SplitReplaceTrim) {
    struct SplitCase {
        std::string text;
        std::string sep;
        std::vector<std::string> parts;
    } splits[] = {
        {"00:1A:2B:3C:4D:5E", ":", {"00", "1A", "2B", "3C", "4D", "5E"}},
        {"2.4.10+1234", "+", {"2.4.10", "1234"}},
        {"a::b", ":", {"a", "", "b"}},
        {"", ":", {""}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : splits) {
        // splitString appends to parts, so "kept" must remain first, followed by the expected
        // pieces.
        std::vector<std::string> parts = {"kept"};
        vornal::splitString(c.text, c.sep, parts);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.parts.begin(), c.parts.end());
        EXPECT_EQ(parts, expected) << c.text;
    }

    std::string q = "O'Brien's";
    vornal::replacestring(q, "'", "''");
    // Each match is replaced once and the scan moves past the inserted text.
    EXPECT_EQ(q, "O''Brien''s");  // inserted quotes are not doubled again
    std::string mac = "00:1A:2B";
    vornal::ReplaceAll(mac, ":", "");
    EXPECT_EQ(mac, "001A2B");

    std::string t = " \t host \r\n";
    // Spaces, tabs, CR and LF are removed from both ends.
    EXPECT_EQ(vornal::trim(t), "host");
    std::string e = " v1.2  \n";
    // Only the trailing whitespace goes; the leading space stays.
    EXPECT_EQ(vornal::eraseTraikingSpaces(e), " v1.2");
}

// Every byte value keeps its two digits, NULs and bytes above 0x7F included
// (a signed char must not print as FFFFFF80).
TEST(Strings, Bin2hexTwoUpperCaseDigitsPerByte) {
    const std::vector<char> summary = {'\x00', '\x02', '\x40', '\x12', '\x34', '\x05', '\x80', '\xff'};
    // Each byte gives two upper-case digits, including 0x00, 0x80 and 0xFF.
    EXPECT_EQ(vornal::bin2hex(summary, 2), "00024012340580FF");
    EXPECT_EQ(vornal::bin2hex(std::vector<uint8_t>{0x0a, 0xbc}, 2), "0ABC");
    EXPECT_EQ(vornal::bin2hex(std::vector<char>{}, 2), "");
    // With a width of 4, a single byte gives four digits, "000A"; with a width of 0 below, it
    // still gives two.
    EXPECT_EQ(vornal::bin2hex(std::vector<uint8_t>{0x0a}, 4), "000A");
    EXPECT_EQ(vornal::bin2hex(std::vector<uint8_t>{0x0a}, 0), "0A");
}

}  // namespace
