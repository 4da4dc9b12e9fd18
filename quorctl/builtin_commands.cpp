// The built-in commands: the program's own settings (time-out, time-stamp
// delay, current host, request key, digest type and password, host-name
// display, debug level), its version and its end. None sends a request.
#include <cstdlib>
#include <cstring>

#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/shell_builtins.h"
#include "quorctl.h"

namespace quorctl {

// Shows and changes the settings that the program keeps in the shared xport and prog records. Each
// handler gets arguments already parsed and reads the member of argval that fits its command, so
// the command's declared argument types must agree with it. Called without arguments, the setting
// commands report the current value or pass a null pointer to a helper, except passwd, which
// prompts. The key id and digest type set by keyid and keytype are the ones passwd later stores
// the password under.
void timeout(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        const long ms = long(xport.tvout.tv_sec) * 1000 + long(xport.tvout.tv_usec) / 1000;
        std::fprintf(fp, "primary timeout %d ms\n", int(ms));
        return;
    }
    const unsigned long m = pcmd->argval[0].uval;
    // 2500 ms becomes 2 s and 500000 us, so tv_usec stays below a million.
    xport.tvout.tv_sec = time_t(m / 1000);
    xport.tvout.tv_usec = suseconds_t((m % 1000) * 1000);
}

// The delay is stored in converted form, so both directions go through the helper functions.
void my_delay(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        std::fprintf(fp, "delay %lu ms\n", delay_ms(prog.delay_time));
        return;
    }
    prog.delay_time = delay_from_ms(pcmd->argval[0].ival);
}

namespace {

void host_remains(FILE* fp) {
    if (xport.havehost)
        std::fprintf(fp, "current host remains %s\n", xport.currenthost.c_str());
    else
        std::fprintf(fp, "still no current host\n");
}

} // namespace

void host(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        if (xport.havehost)
            std::fprintf(fp, "current host is %s\n", xport.currenthost.c_str());
        else
            std::fprintf(fp, "no current host\n");
        return;
    }
    // Index of the host name, which moves to 1 when an address family comes first.
    int i = 0;
    if (pcmd->nargs == 2) {
        const char* fam = pcmd->argval[0].string;
        if (std::strcmp(fam, "-4") == 0) {
            // The family reaches openhost through prog, not as an argument, so it must be set
            // before that call. A host command without a family leaves it as it was.
            prog.ai_fam_templ = AF_INET;
        } else if (std::strcmp(fam, "-6") == 0) {
            prog.ai_fam_templ = AF_INET6;
        } else {
            host_remains(fp);
            return;
        }
        i = 1;
    }
    if (openhost(pcmd->argval[i].string))
        std::fprintf(fp, "current host set to %s\n", xport.currenthost.c_str());
    else
        host_remains(fp);
}

void passwd(parsed_cmd* pcmd, FILE* fp) {
    if (xport.info_auth_keyid == 0) {
        // Key id 0 stands for none. An id entered here is kept even if the password prompt is then
        // left empty.
        xport.info_auth_keyid = getkeyid("Keyid: ");
        if (xport.info_auth_keyid == 0) {
            std::fprintf(fp, "Keyid must be defined\n");
            return;
        }
    }
    const char* pass = nullptr;
    if (pcmd->nargs >= 1) {
        pass = pcmd->argval[0].string;
    } else {
        pass = getpass_keytype(xport.info_auth_keytype);
        if (pass == nullptr || *pass == '\0') {
            std::fprintf(fp, "Password unchanged\n");
            return;
        }
    }
    // The digest type in force now is stored with the key, so keytype has to be set before passwd.
    authusekey(xport.info_auth_keyid, xport.info_auth_keytype, pass);
    authtrust(xport.info_auth_keyid, 1);
}

// The match is exact and case-sensitive; another word leaves the setting alone and is answered on
// stderr, not on fp.
void hostnames(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        std::fprintf(fp, prog.showhostnames ? "hostnames being shown\n"
                                            : "hostnames not being shown\n");
        return;
    }
    const char* word = pcmd->argval[0].string;
    if (std::strcmp(word, "yes") == 0)
        prog.showhostnames = 1;
    else if (std::strcmp(word, "no") == 0)
        prog.showhostnames = 0;
    else
        std::fprintf(stderr, "What?\n");
}

void setdebug(parsed_cmd* pcmd, FILE* fp) {
    debug_command(pcmd->nargs == 0 ? nullptr : pcmd->argval[0].string, fp);
}

void quit(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    (void)fp;
    // The connection is closed first because exit does not return.
    if (xport.havehost) closehost();
    std::exit(0);
}

void keyid(parsed_cmd* pcmd, FILE* fp) {
    if (pcmd->nargs == 0) {
        // Id 0 has two meanings, told apart by keyid_entered: never set, or set to 0 on purpose so
        // that none is sent.
        if (xport.info_auth_keyid == 0 && !xport.keyid_entered)
            std::fprintf(fp, "no keyid defined\n");
        else if (xport.info_auth_keyid == 0)
            std::fprintf(fp, "no keyid will be sent\n");
        else
            std::fprintf(fp, "keyid is %lu\n", (unsigned long)xport.info_auth_keyid);
        return;
    }
    xport.info_auth_keyid = keyid_t(pcmd->argval[0].uval);
    xport.keyid_entered = 1;
}

// The helper gets both the type and the hash length, since the two belong together.
void keytype(parsed_cmd* pcmd, FILE* fp) {
    keytype_command(pcmd->nargs == 0 ? nullptr : pcmd->argval[0].string, fp,
                    &xport.info_auth_keytype, &xport.info_auth_hashlen);
}

void version(parsed_cmd* pcmd, FILE* fp) {
    (void)pcmd;
    std::fprintf(fp, "%s\n", Version);
}

} // namespace quorctl
