#pragma once
// A picture: one read transaction, within which every query of a connection
// sees the database as one committed state, whatever other connections
// commit meanwhile. Counts, lookups and row queries made within one picture
// agree with each other.
//
// ReadPicture holds one for a scope. BEGIN reads nothing: the first query
// takes the picture. A connection already inside a transaction (a caller's
// own) keeps it; it is not ended here. Statements still stepping when the
// picture ends go on reading it.
#include "foundation/CppSQLite3U.h"

namespace signaldb {

class ReadPicture {
 public:
  // db is borrowed and must outlive this object. Throws
  // CppSQLite3Exception when the transaction cannot begin.
  explicit ReadPicture(CppSQLite3DB& db);
  // Commits what it began. Nothing was written in it, so a failure to end it
  // loses nothing and is not reported.
  ~ReadPicture();
  ReadPicture(const ReadPicture&) = delete;
  ReadPicture& operator=(const ReadPicture&) = delete;

 private:
  CppSQLite3DB& m_db;  // borrowed
  bool m_owned = false;
};

}  // namespace signaldb
