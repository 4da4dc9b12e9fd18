// The built-in commands: they set the program's own state (time-out, host,
// key, version, output mode, debug level) and send no request.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/shell_builtins.h"
#include "quorquery.h"

namespace quorquery {

namespace {

// These handlers report or change the program's shared settings in xport, prog and outstate, so a
// change holds for the commands that follow. The shell passes them converted arguments, with nargs
// telling how many of argval are filled. With no argument most of them print the present setting
// to fp and return. Numeric key ids and versions are checked for range before they are stored, so
// a refused one leaves the old value in place.
void host_unchanged(FILE* fp) {
    if (xport.havehost)
        std::fprintf(fp, "current host remains %s\n", xport.currenthost.c_str());
    else
        std::fprintf(fp, "still no current host\n");
}

// "yes" or "no" into *flag; anything else is refused on standard error.
void yes_no(const std::string& arg, bool* flag) {
    // The match is exact, so "Yes" or "y" is refused and *flag keeps its value.
    if (arg == "yes")
        *flag = true;
    else if (arg == "no")
        *flag = false;
    else
        std::fprintf(stderr, "What?\n");
}

} // namespace

void timeout(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        // Whole milliseconds only: 5 s and 500900 us print as 5500 ms.
        const long ms = long(xport.tvout.tv_sec) * 1000 + long(xport.tvout.tv_usec) / 1000;
        std::fprintf(fp, "primary timeout %ld ms\n", ms);
        return;
    }
    const unsigned long v = pcmd->argval[0].uval;
    // The split keeps tv_usec below one million, as a timeval requires: 1500 ms becomes 1 s and
    // 500000 us.
    xport.tvout.tv_sec = time_t(v / 1000);
    xport.tvout.tv_usec = suseconds_t((v % 1000) * 1000);
}

void auth_delay(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "delay %lu ms\n", delay_ms(prog.delay_time));
        return;
    }
    prog.delay_time = delay_from_ms(pcmd->argval[0].ival);
}

void host(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        if (xport.havehost)
            std::fprintf(fp, "current host is %s\n", xport.currenthost.c_str());
        else
            std::fprintf(fp, "no current host\n");
        return;
    }
    // The index of the host name in argval: 0 when it stands alone, 1 when a family flag comes
    // before it.
    int i = 0;
    int fam = prog.ai_fam_default;
    if (pcmd->nargs == 2) {
        const std::string& f = pcmd->argval[0].string;
        if (f == "-4") {
            fam = AF_INET;
        } else if (f == "-6") {
            fam = AF_INET6;
        } else {
            // An unknown flag ends the command before openhost is tried, so the current host is
            // not touched.
            host_unchanged(fp);
            return;
        }
        i = 1;
    }
    if (openhost(pcmd->argval[i].string.c_str(), fam))
        std::fprintf(fp, "current host set to %s\n", xport.currenthost.c_str());
    else
        host_unchanged(fp);
}

void ntp_poll(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    std::fprintf(fp, "poll not implemented yet\n");
}

void passwd(parsed_cmd* pcmd, FILE* fp) {
    // Key id 0 stands for "none set", so the id is asked for only the first time; later calls
    // reuse the stored one.
    if (xport.info_auth_keyid == 0) {
        const keyid_t key_id = getkeyid("Keyid: ");
        if (key_id == 0) {
            std::fprintf(fp, "Keyid must be defined\n");
            return;
        }
        if (key_id > NTP_MAXKEY) {
            std::fprintf(fp, "Invalid key identifier\n");
            return;
        }
        // The id stays set even if the password prompt below ends with nothing entered.
        xport.info_auth_keyid = key_id;
    }
    const char* pass = nullptr;
    if (pcmd->nargs >= 1) {
        std::fprintf(stderr, "Warning: a password given with the command can be seen by other "
                             "users; give passwd alone to be asked for it\n");
        pass = pcmd->argval[0].string.c_str();
    } else {
        pass = getpass_keytype(xport.info_auth_keytype);
        // No input and an empty line are treated alike: the key is left as it was, and the
        // prompt's buffer is still cleared on this way out.
        if (pass == nullptr || *pass == '\0') {
            getpass_clear();
            std::fprintf(fp, "Password unchanged\n");
            return;
        }
    }
    authusekey(xport.info_auth_keyid, xport.info_auth_keytype, pass);
    authtrust(xport.info_auth_keyid, 1);
    // This has to come after authusekey, because pass may still point at what getpass_keytype
    // returned.
    getpass_clear();
}

void hostnames(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        std::fprintf(fp, prog.showhostnames ? "hostnames being shown\n"
                                            : "hostnames not being shown\n");
        return;
    }
    yes_no(pcmd->argval[0].string, &prog.showhostnames);
}

void setdebug(parsed_cmd* pcmd, FILE* fp) {
    // A null pointer tells debug_command that no argument was given.
    debug_command(pcmd->nargs == 0 ? nullptr : pcmd->argval[0].string.c_str(), fp);
}

void quit(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    // std::exit does not return to docmd, which would otherwise close a redirected fp, so the
    // output is flushed here first.
    std::fflush(fp);
    closehost();
    std::fflush(stdout);
    std::exit(prog.exit_status);
}

void keyid(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        if (xport.info_auth_keyid == 0)
            std::fprintf(fp, "no keyid defined\n");
        else
            std::fprintf(fp, "keyid is %lu\n", static_cast<unsigned long>(xport.info_auth_keyid));
        return;
    }
    // The comparison is made on the unsigned long, before the narrowing to keyid_t, so a large
    // value cannot be cut down to a valid id. Zero passes and brings back the "no keyid defined"
    // state.
    if (pcmd->argval[0].uval > NTP_MAXKEY) {
        std::fprintf(fp, "Invalid key identifier\n");
        return;
    }
    xport.info_auth_keyid = static_cast<keyid_t>(pcmd->argval[0].uval);
}

void version(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    std::fprintf(fp, "%s\n", Version);
}

void raw(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    outstate.rawmode = true;
    std::fprintf(fp, "Output set to raw\n");
}

void cooked(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    outstate.rawmode = false;
    std::fprintf(fp, "Output set to cooked\n");
}

void authenticate(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        std::fprintf(fp, xport.always_auth ? "authenticated requests being sent\n"
                                           : "unauthenticated requests being sent\n");
        return;
    }
    yes_no(pcmd->argval[0].string, &xport.always_auth);
}

void ntpversion(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "NTP version being claimed is %d\n", xport.pktversion);
        return;
    }
    const unsigned long v = pcmd->argval[0].uval;
    // Checked before the cast to eight bits, which would turn 257 into 1.
    if (v < 1 || v > 4) {
        std::fprintf(stderr, "versions %d to %d, please\n", 1, 4);
        return;
    }
    xport.pktversion = static_cast<std::uint8_t>(v);
}

void keytype(parsed_cmd* pcmd, FILE* fp) {
    // keytype_command works on a size_t while the setting has 32 bits, hence the copy. It starts
    // with the present length, so if the call leaves it alone the same value is written back.
    std::size_t hashlen = xport.info_auth_hashlen;
    keytype_command(pcmd->nargs == 0 ? nullptr : pcmd->argval[0].string.c_str(), fp,
                    &xport.info_auth_keytype, &hashlen);
    xport.info_auth_hashlen = static_cast<std::uint32_t>(hashlen);
}

} // namespace quorquery
