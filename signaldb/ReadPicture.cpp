#include "signaldb/ReadPicture.h"

#include <sqlite3.h>

namespace signaldb {

ReadPicture::ReadPicture(CppSQLite3DB& db) : m_db(db) {
  // An unopened connection fails in the BEGIN, with the wrapper's own error.
  if (db.handle() != nullptr && sqlite3_get_autocommit(db.handle()) == 0) return;
  db.compileStatement(L"BEGIN").execDML();
  m_owned = true;
}

ReadPicture::~ReadPicture() {
  if (!m_owned) return;
  try {
    m_db.compileStatement(L"COMMIT").execDML();
  } catch (const CppSQLite3Exception&) {
    // Nothing was written in it: its end cannot lose anything.
  }
}

}  // namespace signaldb
