// Applying a configuration: the start-up pass over the command line and the
// configuration file, the remote pass of a configure request, the appliers
// that hand each section of a finished tree to the modules that own its
// settings, and writing the trees back as configuration text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "ntp_config_tree.h"
#include "quor/sockaddr.h"

struct addrinfo;

// Module state.
extern const char* config_file; // configuration file name
extern const char* const default_keysdir;
extern const char* keysdir; // Autokey files directory
extern const char* const default_ntp_signd_socket;
extern const char* ntp_signd_socket;
extern std::uint32_t sys_revoke; // 2 to the power of "revoke"
extern int cryptosw;             // 1 once Autokey was set up
constexpr int MAXPHONE = 10;     // slots of sys_phone, the last always null
extern char* sys_phone[MAXPHONE];
extern int sys_automax;                // Autokey key-list lifetime, log2 seconds
inline constexpr int MAX_AUTOMAX = 31; // a lifetime any counter of seconds holds

// Start-up and remote passes.
void getconfig(int argc, char** argv);
void config_remotely(const sockaddr_u* remote_addr);
void save_and_apply_config_tree();
void config_quord(config_tree* ptree);

// Hook of the clock-setting code: publishes the call's name.
void quord_set_tod_using(const char* which);

int getnetnum(const char* num, sockaddr_u* addr, int complain, int a_type);
void ntp_rlimit(int rl_what, long long rl_value, int rl_scale, const char* rl_sstr);
std::uint32_t get_logmask(const char* str);
int is_sane_resolved_address(const sockaddr_u* peeraddr, int hmode);

// Resolver callbacks.
void peer_name_resolved(int rescode, int gai_errno, void* context, const char* name,
                        const char* service, const addrinfo* hints, const addrinfo* res);
void unpeer_name_resolved(int rescode, int gai_errno, void* context, const char* name,
                          const char* service, const addrinfo* hints, const addrinfo* res);
void trap_name_resolved(int rescode, int gai_errno, void* context, const char* name,
                        const char* service, const addrinfo* hints, const addrinfo* res);

// Saving.
int dump_all_config_trees(FILE* df, int comment);
int dump_config_tree(config_tree* ptree, FILE* df, int comment);
const char* normal_dtoa(double d);
// Writes every tree into `path` (through a temporary file of the given
// mode renamed into place, never through a symbolic link); 0 or the error
// number, with *created false when not even the file could be made.
int save_config_file(const char* path, int comment, mode_t mode, bool* created);

// Back to the initial state (tests): settings of this module and the
// one-time flags.
void init_config_state();
