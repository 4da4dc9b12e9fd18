// Statistics file generations: each statistics stream writes to a family of
// files named after a base name plus a suffix for the process, day, ISO
// week, month, year or daemon age, rolling over at each period boundary.
// A hard link under the plain base name points at the file in use.
// Generations are registered by name so the configuration can find them.
#pragma once

#include <cstdint>
#include <cstdio>

// Generation types (configuration keywords none, pid, day, week, month,
// year, age).
constexpr uint8_t FILEGEN_NONE = 255;
constexpr uint8_t FILEGEN_PID = 1;
constexpr uint8_t FILEGEN_DAY = 2;
constexpr uint8_t FILEGEN_WEEK = 3;
constexpr uint8_t FILEGEN_MONTH = 4;
constexpr uint8_t FILEGEN_YEAR = 5;
constexpr uint8_t FILEGEN_AGE = 6;

constexpr uint8_t FILEGEN_FLAG_LINK = 0x01;    // keep the base-name link
constexpr uint8_t FILEGEN_FLAG_ENABLED = 0x80; // write at all

struct filegen {
    FILE* stream;     // current output file, or null
    char* dir;        // directory prefix ending in "/" (own copy)
    char* fname;      // base name (own copy)
    uint32_t gen_id;  // process id for pid, else first second of the period
    uint32_t gen_end; // first second after the period (0 for pid)
    uint8_t type;
    uint8_t flag;
};

// Forgets every registration (closing the files) and restarts the
// move-aside counter.
void init_filegen();

void filegen_register(const char* dir, const char* name, filegen* gen);
filegen* filegen_get(const char* name);
// Removes the registration; the generation's file is closed and its names
// freed.
void filegen_unregister(const char* name);
void filegen_config(filegen* gen, const char* dir, const char* basename, unsigned int type,
                    unsigned int flag);
// Makes sure the file for now (32-bit NTP seconds) is open, when enabled.
void filegen_setup(filegen* gen, uint32_t now);
// Moves every registered generation into the directory that
// filegen_statsdir_source names (nothing when it is unset or gives null).
void filegen_statsdir();

// The owner of the statistics directory installs this; it returns the
// directory text (ending in "/") or null.
using filegen_dir_source = const char* (*)();
extern filegen_dir_source filegen_statsdir_source;

// Whether dir + basename is an acceptable file name: both present, dir not
// empty, and no component of basename is "..".
bool valid_fileref(const char* dir, const char* basename);
