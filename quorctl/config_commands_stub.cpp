// The commands that change the daemon's configuration, its restrictions,
// keys, traps, clocks and interfaces wait here until they are built.
#include "quorctl.h"

namespace quorctl {

namespace {

// The shared body of the placeholders below. It names the command as the user typed it and
// contacts no daemon. The message goes to stderr, so it stays visible when the output is
// redirected.
void not_yet(const parsed_cmd* pcmd) {
    std::fprintf(stderr, "***Command `%s' is not available yet\n", pcmd->keyword);
}

} // namespace

// Has the same signature as the addpeer in config_commands.cpp, as do the other association and
// flag commands here. A program can link only one definition of each, so a stub has to go when its
// real command is built in.
void addpeer(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void addserver(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void addrefclock(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void broadcast(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void unconfig(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void set(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void sys_clear(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

// docmd opens a redirection before it calls the handler, so a redirected placeholder still leaves
// an empty file behind.
void reslist(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void new_restrict(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void unrestrict(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void delrestrict(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void monlist(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void reset(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void preset(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void readkeys(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void trustkey(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void untrustkey(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void traps(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void addtrap(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void clrtrap(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void requestkey(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void controlkey(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

// This one, fudge and clkbug have their real counterparts in clock_commands.cpp, and the same rule
// of one definition applies.
void clockstat(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void fudge(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void clkbug(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void get_if_stats(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

void do_if_reload(parsed_cmd* pcmd, FILE* fp) {
    (void)fp;
    not_yet(pcmd);
}

} // namespace quorctl
