// The Kiss-o'-Death database: servers that refused us with DENY or RSTR,
// kept in memory and in a small text file, one entry a line:
//     <16 hex digits of the time> <code> <address>
// Entries never expire: the time is written and refreshed, but nothing
// decides by it, so an address stays skipped until the file is edited.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr size_t KOD_HOST_MAX = 254; // characters of an address text
inline constexpr size_t KOD_CODE_MAX = 4;   // characters of a kiss code

struct kod_entry {
    char hostname[KOD_HOST_MAX + 1]; // the server's numeric address
    int64_t timestamp;               // seconds since 1970 of the last kiss
    char type[KOD_CODE_MAX + 1];     // the kiss code
};

// Module state.
extern std::vector<kod_entry> kod_db; // sorted by hostname as far as add_entry keeps it
extern std::string kod_db_file;       // the file every write goes to

// Empty table, no file, nothing saved at exit (tests).
void init_kod_db();
// Loads the file; unless read_only, rewrites it and saves it at exit. A
// file that does not exist yet starts an empty database that is saved.
void kod_init_kod_db(const char* db_file, bool read_only);
// Records a kiss from host (text) with the four code octets.
void add_entry(const char* hostname, const char* type);
// The entries of that host, in table order, appended to reslist (may be
// null); their number.
int search_entry(const char* hostname, std::vector<kod_entry>* reslist);
void delete_entry(const char* hostname, const char* type);
// 1 when written, 0 when not.
int write_kod_db();
// The exit hook: writes the file unless this is a worker child or the
// database was not read cleanly.
void atexit_write_kod_db();
