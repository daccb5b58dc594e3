#pragma once
// The shape of every table's record, made from the configuration tables'
// one list (zvkdb/tables.def): per table, its column value pointers in column
// order, its modified flags in the same order, its name, its column count and
// a walk over its columns.  The record classes (one per table the library
// uses) are built on these.
#include <cstddef>

#include <remotecmd/tables/Values.h>

namespace vornaldb {
namespace sq3 {
namespace shape {

#define ZVKDB_TABLE_BEGIN(cls, sqlName) struct cls##Values {
#define ZVKDB_INT(name, setterName) ::vornaldb::tSqlite3int* name = nullptr;
#define ZVKDB_TEXT(name, setterName) ::vornaldb::tSqlite3parent* name = nullptr;
#define ZVKDB_TABLE_END(cls) \
    }                        \
    ;
#include <zvkdb/tables.def>
#undef ZVKDB_TABLE_BEGIN
#undef ZVKDB_INT
#undef ZVKDB_TEXT
#undef ZVKDB_TABLE_END

#define ZVKDB_TABLE_BEGIN(cls, sqlName) struct cls##Flags {
#define ZVKDB_INT(name, setterName) bool name##Modified = false;
#define ZVKDB_TEXT(name, setterName) bool name##Modified = false;
#define ZVKDB_TABLE_END(cls) \
    }                        \
    ;
#include <zvkdb/tables.def>
#undef ZVKDB_TABLE_BEGIN
#undef ZVKDB_INT
#undef ZVKDB_TEXT
#undef ZVKDB_TABLE_END

// tableName(), columnCount() and forEachColumn() of a table, chosen by its
// value struct; f(name, value pointer, modified flag) for every column in
// order.
#define ZVKDB_TABLE_BEGIN(cls, sqlName)                                                 \
    inline constexpr const char* tableName(const cls##Values*) { return sqlName; }      \
    template <class F>                                                                  \
    void forEachColumn(cls##Values& values, cls##Flags& flags, F&& f) {                 \
        (void)values;                                                                   \
        (void)flags;
#define ZVKDB_INT(name, setterName) f(#name, values.name, flags.name##Modified);
#define ZVKDB_TEXT(name, setterName) f(#name, values.name, flags.name##Modified);
#define ZVKDB_TABLE_END(cls) }
#include <zvkdb/tables.def>
#undef ZVKDB_TABLE_BEGIN
#undef ZVKDB_INT
#undef ZVKDB_TEXT
#undef ZVKDB_TABLE_END

#define ZVKDB_TABLE_BEGIN(cls, sqlName) inline constexpr size_t columnCount(const cls##Values*) { return 0
#define ZVKDB_INT(name, setterName) +1
#define ZVKDB_TEXT(name, setterName) +1
#define ZVKDB_TABLE_END(cls) \
    ;                        \
    }
#include <zvkdb/tables.def>
#undef ZVKDB_TABLE_BEGIN
#undef ZVKDB_INT
#undef ZVKDB_TEXT
#undef ZVKDB_TABLE_END

}  // namespace shape
}  // namespace sq3
}  // namespace vornaldb
