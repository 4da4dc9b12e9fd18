// File names, unique files and file attributes with result codes.
#pragma once

#include <isc/mem.h>
#include <isc/result.h>
#include <isc/time.h>

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

typedef off_t isc_offset_t;

isc_result_t isc_file_settime(const char* file, isc_time_t* time);
isc_result_t isc_file_getmodtime(const char* file, isc_time_t* time);

// The directory of path (up to its last "/") followed by the base name
// of templet; ISC_R_NOSPACE when that does not fit buflen.
isc_result_t isc_file_template(const char* path, const char* templet, char* buf, size_t buflen);
isc_result_t isc_file_mktemplate(const char* path, char* buf, size_t buflen);

// Replace the trailing X characters of templet and create that file.
isc_result_t isc_file_openunique(char* templet, FILE** fp);
isc_result_t isc_file_openuniqueprivate(char* templet, FILE** fp);
isc_result_t isc_file_openuniquemode(char* templet, int mode, FILE** fp);
isc_result_t isc_file_renameunique(const char* file, char* templet);

isc_result_t isc_file_remove(const char* filename);
isc_result_t isc_file_rename(const char* oldname, const char* newname);
isc_result_t isc_file_truncate(const char* filename, isc_offset_t size);
bool isc_file_exists(const char* pathname);
isc_result_t isc_file_isplainfile(const char* name);
bool isc_file_isabsolute(const char* filename);
bool isc_file_iscurrentdir(const char* filename);
bool isc_file_ischdiridempotent(const char* filename);
const char* isc_file_basename(const char* filename);
isc_result_t isc_file_progname(const char* filename, char* buf, size_t buflen);
isc_result_t isc_file_absolutepath(const char* filename, char* path, size_t pathlen);
isc_result_t isc_file_safecreate(const char* filename, FILE** fp);
// *dirname is a new copy (free it); *basename points into path.
isc_result_t isc_file_splitpath(isc_mem_t* mctx, const char* path, char** dirname,
                                const char** basename);
