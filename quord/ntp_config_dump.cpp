// Saving a configuration: every tree of the history written back as
// configuration text, sections in one fixed order with fixed spellings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ntp_config.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"

namespace {

// Writes parsed configuration trees back as configuration text, either to an open stream or to a
// named file. save_config_file makes a temporary file, dump_all_config_trees walks the history
// that starts at cfg_tree_history, and dump_config_tree sends each tree through the section
// writers in a fixed order. A section that is absent or has no entries leaves no output. Single
// writes are not checked; a failed write stays in the stream's error flag, which save_config_file
// tests before it renames the file into place. An entry of an unexpected kind is mostly reported
// inside the text as a "# dump error" comment.
const char* kw(int token) {
    return keyword(token);
}

// A text written without quotes, as the saved format has it, unless it
// holds a blank or a special character: then it would not read back as
// one text, and it is written in double quotes.
struct saved_text {
    // A null text is treated as an empty one. The result of quote_if_needed belongs to this object
    // and is released by the destructor; a temporary used as a printf argument lives until that
    // call has returned, so c_str() stays valid long enough.
    explicit saved_text(const char* text) : p(quote_if_needed(text != nullptr ? text : "")) {}
    ~saved_text() { std::free(p); }
    // A copy would hold the same pointer and free it a second time.
    saved_text(const saved_text&) = delete;
    saved_text& operator=(const saved_text&) = delete;
    const char* c_str() const { return p; }
    char* p;
};

bool empty(const void* fifo_head) {
    return fifo_head == nullptr;
}

// Covers both a queue that was never made and one that holds no nodes. Callers test this before
// they print the statement's name, so no bare keyword is written without arguments.
template <class Fifo> bool has_items(const Fifo* q) {
    return q != nullptr && !empty(q->phead);
}

// Heads each tree with one comment line giving its time and source. A source.attr of zero selects
// the start-up wording, any other value the remote one.
void dump_header(const config_tree* t, FILE* df) {
    char stamp[80] = "";
    std::tm local{};
    const std::time_t when = t->timestamp;
    // When strftime returns 0 the contents of the buffer are unspecified, so the stamp is emptied
    // instead of printed as it is.
    if (localtime_r(&when, &local) == nullptr ||
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0)
        stamp[0] = '\0';
    std::fprintf(df, "# %s %s %s\n", stamp,
                 t->source.attr == 0 ? "startup configuration file"
                                     : "quorquery remote config from",
                 t->source.value.s != nullptr ? t->source.value.s : "");
}

// Writes one statement per line in list order. The node's type says which member of the value
// union may be read.
void dump_vars(const config_tree* t, FILE* df) {
    if (!has_items(t->vars)) return;
    for (const attr_val* a = t->vars->phead; a != nullptr; a = a->link) {
        switch (a->type) {
        case T_Double:
            std::fprintf(df, "%s %s\n", kw(a->attr), normal_dtoa(a->value.d));
            break;
        case T_Integer:
            std::fprintf(df, "%s %d\n", kw(a->attr), a->value.i);
            break;
        case T_String:
            // An empty text stays an empty pair of quotes: "driftfile" with
            // no name reads back as the same switched-off drift file.
            std::fprintf(df, "%s \"%s\"", kw(a->attr), a->value.s != nullptr ? a->value.s : "");
            // A drift file and its wander threshold are two neighbouring nodes but a single
            // statement: a name "drift" followed by a threshold of 0.5 comes out as driftfile
            // "drift" 0.5 on one line.
            if (a->attr == T_Driftfile && a->link != nullptr &&
                a->link->attr == T_WanderThreshold) {
                // Stepping onto the threshold node here consumes it; otherwise the loop would
                // print it again as a statement of its own.
                a = a->link;
                std::fprintf(df, " %s\n", normal_dtoa(a->value.d));
            } else {
                std::fprintf(df, "\n");
            }
            break;
        default:
            std::fprintf(df, "\n# dump error:\n# unknown vars type %d (%s) for %s\n", a->type,
                         token_name(a->type), kw(a->attr));
            break;
        }
    }
}

void dump_monitoring(const config_tree* t, FILE* df) {
    if (has_items(t->logconfig)) {
        std::fprintf(df, "logconfig");
        // In this list attr is the prefix character itself, not a token, and is glued to the text:
        // '+' with "abc" is written as +abc.
        for (const attr_val* a = t->logconfig->phead; a != nullptr; a = a->link)
            std::fprintf(df, " %c%s", a->attr, a->value.s);
        std::fprintf(df, "\n");
    }
    if (t->stats_dir != nullptr) std::fprintf(df, "statsdir \"%s\"\n", t->stats_dir);
    if (has_items(t->stats_list)) {
        std::fprintf(df, "statistics");
        for (const int_node* n = t->stats_list->phead; n != nullptr; n = n->link)
            std::fprintf(df, " %s", kw(n->i));
        std::fprintf(df, "\n");
    }
    if (t->filegen_opts != nullptr)
        for (const filegen_node* f = t->filegen_opts->phead; f != nullptr; f = f->link) {
            // An entry without options gets no line at all.
            if (!has_items(f->options)) continue;
            std::fprintf(df, "filegen %s", kw(f->filegen_token));
            // File names are texts, while type and flag options carry a token in value.i. An
            // unknown option ends the line, leaves two comment lines and repeats the start of the
            // statement, so the options after it still belong to a filegen line.
            for (const attr_val* a = f->options->phead; a != nullptr; a = a->link) {
                if (a->attr == T_File)
                    std::fprintf(df, " file %s", saved_text(a->value.s).c_str());
                else if (a->attr == T_Type)
                    std::fprintf(df, " type %s", kw(a->value.i));
                else if (a->attr == T_Flag)
                    std::fprintf(df, " %s", kw(a->value.i));
                else
                    std::fprintf(df,
                                 "\n# dump error:\n# unknown filegen option token %s\nfilegen %s",
                                 token_name(a->attr), kw(f->filegen_token));
            }
            std::fprintf(df, "\n");
        }
}

void dump_auth(const config_tree* t, FILE* df) {
    const config_auth& a = t->auth;
    if (has_items(a.crypto_cmd_list)) {
        std::fprintf(df, "crypto");
        for (const attr_val* c = a.crypto_cmd_list->phead; c != nullptr; c = c->link)
            std::fprintf(df, " %s %s", kw(c->attr), saved_text(c->value.s).c_str());
        std::fprintf(df, "\n");
    }
    // Zero counts as "not given" here and for the control and request keys below, so no line is
    // written for it.
    if (a.revoke) std::fprintf(df, "revoke %d\n", a.revoke);
    if (a.keysdir != nullptr) std::fprintf(df, "keysdir \"%s\"\n", a.keysdir);
    if (a.keys != nullptr) std::fprintf(df, "keys \"%s\"\n", a.keys);
    if (has_items(a.trusted_key_list)) {
        std::fprintf(df, "trustedkey");
        // Single keys and ranges may be mixed on one line: key 1 followed by the range 5 to 9
        // becomes "trustedkey 1 (5 ... 9)".
        for (const attr_val* k = a.trusted_key_list->phead; k != nullptr; k = k->link) {
            if (k->type == T_Integer)
                std::fprintf(df, " %d", k->value.i);
            else if (k->type == T_Intrange)
                std::fprintf(df, " (%d ... %d)", k->value.r.first, k->value.r.last);
            else
                std::fprintf(df, "\n# dump error:\n# unknown trustedkey attr type %d\ntrustedkey",
                             k->type);
        }
        std::fprintf(df, "\n");
    }
    if (a.control_key) std::fprintf(df, "controlkey %d\n", a.control_key);
    if (a.request_key) std::fprintf(df, "requestkey %d\n", a.request_key);
}

// Serves both enable and disable. The flag's token is in value.i, not in attr.
void dump_flag_list(const char* statement, const attr_val_fifo* q, FILE* df) {
    if (!has_items(q)) return;
    std::fprintf(df, "%s", statement);
    for (const attr_val* a = q->phead; a != nullptr; a = a->link)
        std::fprintf(df, " %s", kw(a->value.i));
    std::fprintf(df, "\n");
}

// Writes pairs of keyword and number on one line. With ints set, each entry has to be an integer;
// without it, doubles are printed and other types are reported in the text.
void dump_number_list(const char* statement, const attr_val_fifo* q, FILE* df, bool ints) {
    if (!has_items(q)) return;
    std::fprintf(df, "%s", statement);
    for (const attr_val* a = q->phead; a != nullptr; a = a->link) {
        if (ints) {
            // Printing a double through value.i would give a meaningless number, so a wrong type
            // stops here instead of reaching the saved file.
            REQUIRE(a->type == T_Integer);
            std::fprintf(df, " %s %d", kw(a->attr), a->value.i);
        } else if (a->type == T_Double) {
            std::fprintf(df, " %s %s", kw(a->attr), normal_dtoa(a->value.d));
        } else {
            // The newline and the repeated statement name keep the comment lines apart from the
            // entries before and after them.
            std::fprintf(df, "\n# dump error:\n# unknown tos attr type %d %s\n%s", a->type,
                         token_name(a->type), statement);
        }
    }
    std::fprintf(df, "\n");
}

// Writes the fudge statements that belong to one peer, found by comparing address texts. The match
// is exact, so two spellings of one address count as different.
void dump_fudges_of(const config_tree* t, const char* address, FILE* df) {
    if (t->fudge == nullptr) return;
    for (const addr_opts_node* f = t->fudge->phead; f != nullptr; f = f->link) {
        if (std::strcmp(f->addr->address, address) != 0) continue;
        std::fprintf(df, "fudge %s", f->addr->address);
        if (f->options != nullptr)
            for (const attr_val* a = f->options->phead; a != nullptr; a = a->link) {
                switch (a->type) {
                case T_Double:
                    std::fprintf(df, " %s %s", kw(a->attr), normal_dtoa(a->value.d));
                    break;
                case T_Integer:
                    std::fprintf(df, " %s %d", kw(a->attr), a->value.i);
                    break;
                case T_String:
                    std::fprintf(df, " %s %s", kw(a->attr), saved_text(a->value.s).c_str());
                    break;
                default:
                    std::fprintf(df, "\n# dump error:\n# unknown fudge atrv->type %d\nfudge %s",
                                 a->type, f->addr->address);
                    break;
                }
            }
        std::fprintf(df, "\n");
    }
}

// Writes one line per association, with its fudge lines directly below it.
void dump_peers(const config_tree* t, FILE* df) {
    if (t->peers == nullptr) return;
    for (const peer_node* p = t->peers->phead; p != nullptr; p = p->link) {
        const char* address = p->addr->address;
        std::fprintf(df, "%s", kw(p->host_mode));
        switch (p->addr->type) {
        case AF_UNSPEC_NODE:
            break;
        case AF_INET_NODE:
            std::fprintf(df, " -4");
            break;
        case AF_INET6_NODE:
            std::fprintf(df, " -6");
            break;
        default:
            std::fprintf(df, "# dump error:\n# unknown peer family %d for:\n%s", p->addr->type,
                         kw(p->host_mode));
            break;
        }
        std::fprintf(df, " %s", address);
        // Zero means that no poll value was stored, so the option is left out.
        if (p->minpoll) std::fprintf(df, " minpoll %u", unsigned{p->minpoll});
        if (p->maxpoll) std::fprintf(df, " maxpoll %u", unsigned{p->maxpoll});
        if (p->ttl) {
            const bool refclock =
                std::strlen(address) > 8 && std::strncmp(address, "127.127.", 8) == 0;
            std::fprintf(df, refclock ? " mode %u" : " ttl %u", unsigned{p->ttl});
        }
        // Version 4 is what create_peer_node fills in by default, so only a different version
        // needs to be written.
        if (p->peerversion != 4) std::fprintf(df, " version %u", unsigned{p->peerversion});
        if (p->peerkey) std::fprintf(df, " key %u", unsigned{p->peerkey});
        if (p->group != nullptr) std::fprintf(df, " ident \"%s\"", p->group);
        if (p->peerflags != nullptr)
            for (const attr_val* a = p->peerflags->phead; a != nullptr; a = a->link) {
                // create_peer_node moves nothing but T_Flag options into this queue; value.i then
                // names the flag.
                REQUIRE(a->attr == T_Flag);
                std::fprintf(df, " %s", kw(a->value.i));
            }
        std::fprintf(df, "\n");
        // The peer's line has to be finished first, as each fudge is a statement with a line of
        // its own.
        dump_fudges_of(t, address, df);
    }
}

void dump_address_list(const char* statement, const address_fifo* q, FILE* df) {
    if (!has_items(q)) return;
    std::fprintf(df, "%s", statement);
    for (const address_node* a = q->phead; a != nullptr; a = a->link)
        std::fprintf(df, " %s", a->address);
    std::fprintf(df, "\n");
}

void dump_unpeers(const config_tree* t, FILE* df) {
    if (t->unpeers == nullptr) return;
    for (const unpeer_node* u = t->unpeers->phead; u != nullptr; u = u->link) {
        // A null address means that create_unpeer_node read the text as an association number.
        if (u->addr != nullptr)
            std::fprintf(df, "unpeer %s\n", u->addr->address);
        else
            std::fprintf(df, "unpeer %u\n", unsigned{u->assocID});
    }
}

void dump_restrictions(const config_tree* t, FILE* df) {
    if (t->restrict_opts == nullptr) return;
    for (const restrict_node* r = t->restrict_opts->phead; r != nullptr; r = r->link) {
        // The source marker sits among the flags but is written in the place of the address, so
        // the flags are searched before anything is printed.
        bool source = false;
        if (r->flags != nullptr)
            for (const int_node* f = r->flags->phead; f != nullptr; f = f->link)
                source = source || f->i == T_Source;
        if (r->addr != nullptr)
            std::fprintf(df, "restrict %s", r->addr->address);
        else
            std::fprintf(df, "restrict %s", source ? "source" : "default");
        if (r->mask != nullptr) std::fprintf(df, " mask %s", r->mask->address);
        // T_Source is skipped because it is not written as a flag; all other flags follow in list
        // order.
        if (r->flags != nullptr)
            for (const int_node* f = r->flags->phead; f != nullptr; f = f->link)
                if (f->i != T_Source) std::fprintf(df, " %s", kw(f->i));
        std::fprintf(df, "\n");
    }
}

void dump_misc(const config_tree* t, FILE* df) {
    // A nonzero match_class is a keyword token. Otherwise if_name is printed, which
    // create_nic_rule_node requires to be present when there is no class.
    if (t->nic_rules != nullptr)
        for (const nic_rule_node* n = t->nic_rules->phead; n != nullptr; n = n->link)
            std::fprintf(df, "interface %s %s\n", kw(n->action),
                         n->match_class ? kw(n->match_class) : n->if_name);
    if (has_items(t->phone)) {
        std::fprintf(df, "phone");
        for (const string_node* s = t->phone->phead; s != nullptr; s = s->link)
            std::fprintf(df, " \"%s\"", s->s);
        std::fprintf(df, "\n");
    }
    if (t->setvar != nullptr)
        for (const setvar_node* s = t->setvar->phead; s != nullptr; s = s->link) {
            // Both results are heap texts owned by this block and are freed once the line is
            // written.
            char* var = quote_if_needed(s->var);
            char* val = quote_if_needed(s->val);
            std::fprintf(df, "setvar %s = %s%s\n", var, val, s->isdefault ? " default" : "");
            std::free(var);
            std::free(val);
        }
    if (has_items(t->ttl)) {
        std::fprintf(df, "ttl");
        for (const int_node* n = t->ttl->phead; n != nullptr; n = n->link)
            std::fprintf(df, " %d", n->i);
        std::fprintf(df, "\n");
    }
    if (t->trap != nullptr)
        for (const addr_opts_node* n = t->trap->phead; n != nullptr; n = n->link) {
            std::fprintf(df, "trap %s", n->addr->address);
            // The option's attr tells whether the value is a port number or an interface text.
            if (n->options != nullptr)
                for (const attr_val* a = n->options->phead; a != nullptr; a = a->link) {
                    if (a->attr == T_Port)
                        std::fprintf(df, " port %d", a->value.i);
                    else if (a->attr == T_Interface)
                        std::fprintf(df, " interface %s", a->value.s);
                    else
                        std::fprintf(df, "\n# dump error:\n# unknown trap token %d\ntrap %s",
                                     a->attr, n->addr->address);
                }
            std::fprintf(df, "\n");
        }
    if (has_items(t->reset_counters)) {
        std::fprintf(df, "reset");
        for (const int_node* n = t->reset_counters->phead; n != nullptr; n = n->link)
            std::fprintf(df, " %s", kw(n->i));
        std::fprintf(df, "\n");
    }
}

} // namespace

// Formats with at most six significant digits and shortens a negative exponent: 0.0000001 is
// printed by %g as 1e-07 and returned as 1e-7. Positive exponents keep their form, so 1000000
// stays 1e+06. The text lives in a library buffer, so the caller must not free it.
const char* normal_dtoa(double d) {
    char* buf = lib_getbuf();
    std::snprintf(buf, LIB_BUFLENGTH, "%g", d);
    char* e = std::strpbrk(buf, "eE");
    if (e == nullptr) return buf;
    *e = 'e';
    if (e[1] == '-') {
        char* digits = e + 2;
        // Leading zeros are skipped, but the last digit always stays, so an exponent is never left
        // empty.
        char* first = digits;
        while (*first == '0' && first[1] != '\0')
            ++first;
        // Source and target overlap, which rules out a plain copy; the extra byte moves the
        // terminator along.
        std::memmove(digits, first, std::strlen(first) + 1);
    }
    return buf;
}

// The calls below fix the order of the sections in the saved text. The result is 0 in every case,
// so a failed write shows only in the stream's error flag.
int dump_config_tree(config_tree* ptree, FILE* df, int comment) {
    if (debug >= 1) mprintf("dump_config_tree(%p)\n", static_cast<void*>(ptree));
    if (comment) dump_header(ptree, df);
    dump_vars(ptree, df);
    dump_monitoring(ptree, df);
    dump_auth(ptree, df);
    dump_flag_list("enable", ptree->enable_opts, df);
    dump_flag_list("disable", ptree->disable_opts, df);
    dump_number_list("tos", ptree->tos_opts, df, false);
    dump_number_list("rlimit", ptree->rlimit, df, true);
    dump_number_list("tinker", ptree->tinker, df, false);
    if (ptree->broadcastclient) std::fprintf(df, "broadcastclient\n");
    dump_peers(ptree, df);
    dump_address_list("manycastserver", ptree->manycastserver, df);
    dump_address_list("multicastclient", ptree->multicastclient, df);
    dump_unpeers(ptree, df);
    if (has_items(ptree->mru_opts)) dump_number_list("mru", ptree->mru_opts, df, true);
    if (has_items(ptree->discard_opts)) dump_number_list("discard", ptree->discard_opts, df, true);
    dump_restrictions(ptree, df);
    dump_misc(ptree, df);
    return 0;
}

// Visits the trees in the order of their links, starting at the head of the history.
int dump_all_config_trees(FILE* df, int comment) {
    int result = 0;
    for (config_tree* t = cfg_tree_history; t != nullptr; t = t->link)
        result |= dump_config_tree(t, df, comment);
    return result;
}

int save_config_file(const char* path, int comment, mode_t mode, bool* created) {
    *created = false;
    // Write beside the target and rename into place: a failed save leaves
    // the old file whole, and a symbolic link at the target is replaced,
    // never followed.
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkstemp replaces the X characters inside tmp, so from here on tmp holds the real name that
    // unlink and rename need.
    const int fd = mkstemp(tmp.data());
    // The fallback to EIO makes sure that a failure is never returned as 0, which means success.
    if (fd == -1) return errno != 0 ? errno : EIO;
    FILE* df = fdopen(fd, "w");
    if (df == nullptr) {
        // close and unlink may change errno, so it is kept first. The descriptor is closed by hand
        // because no stream has taken it over.
        const int err = errno;
        close(fd);
        unlink(tmp.c_str());
        return err;
    }
    *created = true;
    // Holds the first failure. Later steps still run, so the stream is closed on every path, and
    // none of them overwrites an earlier error.
    int err = 0;
    // mkstemp creates the file for its owner only; fchmod sets the requested mode exactly, without
    // the umask taking bits away.
    if (fchmod(fd, mode) != 0) err = errno;
    // Clears an old value, so that a stream error found below is not reported with a leftover
    // number.
    errno = 0;
    if (dump_all_config_trees(df, comment) == -1 && err == 0) err = errno != 0 ? errno : EIO;
    if (std::ferror(df) && err == 0) err = errno != 0 ? errno : EIO;
    // The order matters: fflush hands the buffered text to the kernel, and only then can fsync
    // bring it to the disk. EINVAL from fsync is accepted, since some files do not support
    // syncing.
    if (std::fflush(df) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (fsync(fd) != 0 && err == 0 && errno != EINVAL) err = errno;
    // Closes fd as well, so no separate close may follow.
    if (std::fclose(df) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    // The target is replaced only after each earlier step has succeeded; a failing rename is
    // recorded and leads to the cleanup below.
    if (err == 0 && std::rename(tmp.c_str(), path) != 0) err = errno != 0 ? errno : EIO;
    if (err != 0) unlink(tmp.c_str());
    return err;
}
