// Record base, value objects and row classes.
#include <climits>
#include <vector>

#include <zvkdb/CInfoPars.h>
#include <zvkdb/Tables.h>

#include "helpers.h"

using namespace vornaldb;

// Every non-null value becomes a quoted literal with inner quotes doubled, even number text or the
// word NULL; only a null value becomes bare NULL.
TEST(Record, LiteralsQuoteEveryValue) {
    struct Case {
        const char* text;
        const char* literal;
    } cases[] = {
        {"O'Brien", "'O''Brien'"},
        {"'", "''''"},
        {"''x'", "'''''x'''"},
        {"", "''"},
        {"5", "'5'"},
        {"NULL", "'NULL'"},
        {nullptr, "NULL"},
    };
    for (const Case& c : cases) {
        tWeb web;
        // A successful setValue returns 1; Log is column 2 of tWeb.
        ASSERT_EQ(1, web.setValue("Log", c.text, false));
        EXPECT_EQ(c.literal, web.getValue(2, false)) << (c.text ? c.text : "(null)");
    }
    tWeb web;
    // An index out of range gives an empty string instead of failing.
    EXPECT_EQ("", web.getValue(-1, false));
    EXPECT_EQ("", web.getValue(5, false));
    EXPECT_EQ("", web.getName(5));
    EXPECT_EQ("EstadoPendienteWR", web.getName(4));
}

// buildUpdate returns 0 and leaves sql untouched when nothing but the key is marked changed;
// otherwise it replaces sql.
TEST(Record, UpdateNamesOnlyChangedColumnsAndNeverTheKey) {
    tWeb web;
    std::string sql = "kept";
    EXPECT_EQ(0, web.buildUpdate(sql));
    EXPECT_EQ("kept", sql);

    web.setValue("idWeb", "4", true);  // the key alone does not count
    EXPECT_EQ(0, web.buildUpdate(sql));
    EXPECT_EQ("kept", sql);

    web.setValue("Refrescar", "1", true);
    web.setValue("Log", nullptr, true);
    web.setValue("Estado", "0", false);
    EXPECT_EQ(1, web.buildUpdate(sql));
    // Estado was set with the flag off, so it is left out, and the changed null Log is written as
    // NULL.
    EXPECT_EQ("UPDATE Web SET Refrescar = '1',Log = NULL", sql);
    EXPECT_TRUE(web.isChanged(1));  // building leaves the flags alone
}

// The key 77 is dropped, and Log, never set, goes in as NULL.
TEST(Record, InsertWritesEveryColumnButTheKey) {
    tWeb web;
    web.setValue("idWeb", "77", false);
    web.setValue("Refrescar", "1", false);
    web.setValue("Estado", "0", false);
    web.setValue("EstadoPendienteWR", "1", false);
    std::string sql;
    web.buildInsert(sql);
    EXPECT_EQ("INSERT INTO Web (Refrescar, Log, Estado, EstadoPendienteWR) VALUES ('1',NULL,'0','1');",
              sql);
}

// Lookup is case-sensitive and counts trailing spaces; an unknown name fails with -1, logs at
// error level and leaves the column as it was.
TEST(Record, ColumnsAreFoundByExactName) {
    zvkdbtest::LogCapture log;
    tNimGlobal nim;
    EXPECT_EQ(1, nim.findMember("MAC"));
    EXPECT_EQ(-1, nim.findMember("mac"));
    EXPECT_EQ(-1, nim.findMember("MAC "));
    EXPECT_EQ(0, nim.findMember("idNimGlobal"));

    nim.setValue("MAC", "00:11", false);
    EXPECT_EQ(-1, nim.setValue("mac", "zz", true));
    EXPECT_STREQ("00:11", nim.MAC.text);
    EXPECT_FALSE(nim.MAC.changed);
    EXPECT_TRUE(log.contains("Error: no se encuentra la variable : mac", LOG_ERR));
    EXPECT_FALSE(nim.haCambiado("mac"));

    nim.setValue("fe", "12", true);
    EXPECT_TRUE(nim.haCambiado("fe"));
    EXPECT_STREQ("12", nim.fe.text);
}

namespace {

// A row whose descriptor carries a kind the base does not know.
class BadKindRow : public CInfoPars {
public:
    // The descriptor offsets are written by hand: id right after the base, and odd after id.
    static tColumnInfo info[2];
    const tColumnInfo* getInfo() const override { return info; }
    int getNInfo() const override { return 2; }
    char* getBase() const override {
        return reinterpret_cast<char*>(const_cast<BadKindRow*>(this));
    }
    bool isChanged(int i) const override {
        return reinterpret_cast<const tSqlite2parent*>(getBase() + info[i].offset)->changed;
    }
    std::string getTableName() const override { return "Bad"; }
    tSqlite2int id;
    tSqlite2parent odd{"old"};
};
tColumnInfo BadKindRow::info[2] = {
    {"id", COLUMN_INTEGER, static_cast<int>(sizeof(CInfoPars))},
    {"odd", 2, static_cast<int>(sizeof(CInfoPars) + sizeof(tSqlite2parent))},
};

}  // namespace

// A column of unknown kind is refused with -1 and an error log, and keeps its text and flag.
TEST(Record, UnknownColumnKindIsRefused) {
    zvkdbtest::LogCapture log;
    BadKindRow row;
    EXPECT_EQ(-1, row.setValue("odd", "new", true));
    EXPECT_STREQ("old", row.odd.text);
    EXPECT_FALSE(row.odd.changed);
    EXPECT_TRUE(log.contains("Error: tipo de variable no soportado", LOG_ERR));
}

// An integer built from a number is marked changed; the LONG_MIN case expects a 64-bit long.
TEST(Record, IntegerValuesPrintTheirNumber) {
    struct Case {
        tSqlite2int value;
        const char* text;
    } cases[] = {
        {tSqlite2int(0), "0"},
        {tSqlite2int(-1), "-1"},
        {tSqlite2int(static_cast<unsigned short>(65535)), "65535"},
        {tSqlite2int(INT_MIN), "-2147483648"},
        {tSqlite2int(LONG_MIN), "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.text, c.value.text);
        EXPECT_TRUE(c.value.changed);
    }
    // A default integer holds null, is not marked changed and prints as NULL.
    tSqlite2int none;
    EXPECT_EQ(nullptr, none.text);
    EXPECT_FALSE(none.changed);
    EXPECT_EQ("NULL", none.toString());
}

// A copy gets its own buffer and keeps the changed flag, and self-assignment keeps the text.
TEST(Record, ValueCopiesAreDeepAndKeepTheFlag) {
    tSqlite2parent a("abc");
    EXPECT_FALSE(a.changed);
    a.changed = true;
    tSqlite2parent b(a);
    EXPECT_NE(a.text, b.text);
    EXPECT_EQ(a.toString(), b.toString());
    EXPECT_TRUE(b.changed);
    tSqlite2parent c(nullptr);
    c = a;
    c = c;
    EXPECT_STREQ("abc", c.text);

    // Whole rows copy their columns too.
    tWeb web;
    web.setValue("Log", "3", true);
    // A row copy duplicates its columns, so changing the original leaves the copy at 3.
    tWeb copy(web);
    web.setValue("Log", "4", true);
    EXPECT_STREQ("3", copy.Log.text);
}

// A generated setter marks the column changed, even when it is given the column's own value object
// or a null value.
TEST(Record, SettersAndSetTextMarkTheColumn) {
    tNimQAM row;
    row.setIdNimQAM(tSqlite2int(42));
    EXPECT_STREQ("42", row.idNimQAM.text);
    EXPECT_TRUE(row.isChanged(0));

    row.idNimQAM.changed = false;
    row.setIdNimQAM(row.idNimQAM);  // from its own value object
    EXPECT_STREQ("42", row.idNimQAM.text);
    EXPECT_TRUE(row.idNimQAM.changed);

    row.setFk_idEntrada(tSqlite2int());
    EXPECT_EQ(nullptr, row.fk_idEntrada.text);
    EXPECT_TRUE(row.fk_idEntrada.changed);

    tUsuario user;
    // An empty string gives the literal '' and null gives NULL, so the two stay distinct; clave is
    // column 2 of tUsuario.
    setText(user.clave.text, user.clave.changed, "");
    EXPECT_STREQ("", user.clave.text);
    EXPECT_EQ("''", user.getValue(2, false));
    setText(user.clave.text, user.clave.changed, nullptr);
    EXPECT_EQ("NULL", user.getValue(2, false));
    EXPECT_TRUE(user.haCambiado("clave"));
}

// freeVector accepts a null vector, null entries and an empty vector.
TEST(Record, FreeVectorReleasesRowsAndVector) {
    tVersiones::freeVector(nullptr);
    auto* rows = new std::vector<tVersiones*>{new tVersiones, nullptr, new tVersiones};
    (*rows)[0]->setValue("Nombre", "x", false);
    tVersiones::freeVector(rows);  // the leak checker sees anything left
    tVersiones::freeVector(new std::vector<tVersiones*>);
}

// Deleting a row through its base pointer must release the derived row's columns.
TEST(Record, DeletingThroughTheBaseReleasesTheRow) {
    CInfoPars* row = new tScramblingKeys;
    row->setValue("Odd", "00112233", false);
    EXPECT_EQ("ScramblingKeys", row->getTableName());
    delete row;
}
