#pragma once
// What a forked child may not read.
//
// SQLite's unix VFS keeps, per process, one record of the locks the process
// holds on each database file, shared by every connection to that file. A
// fork copies the record into the child, but not the POSIX locks it stands
// for. A connection the child makes to such a file joins the copy, counts
// itself into locks it believes held and takes none of its own: another
// program then commits in the middle of the child's reads. SQLite's
// interface offers no way to take real locks there, so a forked child
// refuses those files instead, with a line.
//
// The record of a file lives only while some descriptor of the file is open
// in the process (its connections' own, or those SQLite keeps for a closed
// connection until the locks go). So at each fork the child notes every
// regular file it inherited a descriptor of: whoever opened it in the parent
// (this library, another copy of it, Python's sqlite3, a plain open) is
// covered. A database is refused while one of those inherited descriptors
// is still open on it; once the child has closed them all, SQLite's copy of
// the record is gone too and the file is read with locks again. (A number
// the child closed and opened again on the same file before any check saw
// it closed still counts as inherited: the safe side.)
//
// Only a process that had loaded this library before the fork has the
// handler: a child that loads it afterwards cannot tell what it inherited.
// And an inherited descriptor is refused whether or not the parent held a
// lock through it at the fork, which only SQLite's private record tells.
//
// The fork handler runs in the child before any other thread of it exists
// and is the only writer of what it notes, so the checks take no lock.

#include <cstdint>
#include <string>

namespace forked {

// Whether this process may open the database at path, which it reads with
// locks of its own: false, having said why in one line (HeldAtForkLine), in
// a forked child while a descriptor it inherited is open on that file. A
// path that names no file passes: SQLite says what it can of it. Costs
// nothing in a process that was not forked.
[[nodiscard]] bool MayOpenDatabase(const std::string& path);

// Changes in each forked child, at the fork: a connection kept from a call
// made before (a data file opened in the parent) compares the value it was
// opened at with the current one. An atomic load.
[[nodiscard]] uint64_t Generation();

// "Database <path> was open in the parent process when this process was
// forked, so this process cannot lock it: ...": the one line for a
// database a forked child refuses, whether it was to be opened or had been
// opened before the fork.
[[nodiscard]] std::string HeldAtForkLine(const std::string& path);

}  // namespace forked
