// Helpers of the configuration tests: parse text from a file or as remote
// text, capture what was logged, and dump the tree as compact text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntp_config_tree.h"
#include "ntp_parser.h"
#include "ntp_scanner.h"
#include "quor/msyslog.h"

namespace cfgtest {

// Sends msyslog output to a memory stream for the lifetime of the object.
class log_capture {
  public:
    // The current values of the three logging globals are stored before they are replaced, so the
    // destructor can put back whatever was in force. Captures can therefore nest, provided they
    // end in reverse order, as scoped objects do.
    log_capture() {
        stream_ = open_memstream(&buf_, &len_);
        saved_file_ = syslog_file;
        saved_syslogit_ = syslogit;
        saved_term_ = msyslog_term;
        syslog_file = stream_;
        syslogit = 0;
        msyslog_term = 0;
    }
    // The globals are restored first, so that syslog_file no longer points at the stream when it
    // is closed. The buffer is freed last because fclose still flushes into it and may move it.
    ~log_capture() {
        syslog_file = saved_file_;
        syslogit = saved_syslogit_;
        msyslog_term = saved_term_;
        std::fclose(stream_);
        std::free(buf_);
    }
    // A copy would hold the same stream and buffer, and both would then be closed and freed twice.
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // A memory stream brings buf_ and len_ up to date only on a flush or close, so the flush must
    // come before they are read. The result is a copy, because later logging may move the buffer.
    // Nothing is cleared, so a second call returns the earlier text again.
    std::string text() {
        std::fflush(stream_);
        return std::string(buf_, len_);
    }

  private:
    FILE* stream_ = nullptr;
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    FILE* saved_file_ = nullptr;
    int saved_syslogit_ = 1;
    int saved_term_ = 0;
};

// True when `msg` was logged as a line of its own with nothing before it
// but the log prefix ("name[pid]: ").
inline bool logged_bare(const std::string& log, const std::string& msg) {
    return log.find("]: " + msg + "\n") != std::string::npos;
}

// Tokens that are not keywords come back from keyword() as a fixed placeholder text, and for those
// the parser's own token name is used instead.
inline std::string tok(int t) {
    std::string k = keyword(t);
    return k == "(keyword not found)" ? std::string(token_name(t)) : k;
}

// A null address gives "-". The suffix shows the type the parser recorded, so a host name with
// neither numeric type is printed bare.
inline std::string addr(const address_node* a) {
    if (a == nullptr) return "-";
    std::string s = a->address;
    if (a->type == AF_INET_NODE)
        s += "/4";
    else if (a->type == AF_INET6_NODE)
        s += "/6";
    return s;
}

// The %g format keeps six significant digits and drops trailing zeros: 0.5 gives "0.5" and 1234567
// gives "1.23457e+06". Values that differ only beyond that look equal in a dump.
inline std::string num(double d) {
    char b[64];
    std::snprintf(b, sizeof(b), "%g", d);
    return b;
}

inline std::string av(const attr_val* a) {
    // Attributes below LOWEST_KEYWORD_ID are taken as character codes, so an attr of 'x' with the
    // integer 3 is printed as "x=3".
    std::string name = a->attr >= LOWEST_KEYWORD_ID ? tok(a->attr) : std::string(1, char(a->attr));
    switch (a->type) {
    case T_Double:
        return name + "=" + num(a->value.d);
    case T_Integer:
        // For these two attributes the integer is itself a token, so its name is printed rather
        // than its number.
        if (a->attr == T_Flag || a->attr == T_Type) return name + "=" + tok(a->value.i);
        return name + "=" + std::to_string(a->value.i);
    case T_U_int:
        // The trailing u keeps the types apart in the dump: 5 is a T_Integer and 5u a T_U_int.
        return name + "=" + std::to_string(a->value.u) + "u";
    case T_String:
        return name + "=\"" + a->value.s + "\"";
    case T_Intrange:
        return name + "=(" + std::to_string(a->value.r.first) + ".." +
               std::to_string(a->value.r.last) + ")";
    default:
        return name + "=?";
    }
}

// A null queue and an empty one both give "[]". A space goes in once s holds more than the opening
// bracket, so items a and b give "[", "[a", "[a b" and finally "[a b]".
template <class Node, class Fn> std::string list(const node_fifo<Node>* q, Fn item) {
    std::string s = "[";
    if (q != nullptr)
        for (const Node* n = q->phead; n != nullptr; n = n->link)
            s += (s.size() > 1 ? " " : "") + item(n);
    return s + "]";
}

inline std::string avs(const attr_val_fifo* q) {
    return list(q, av);
}
inline std::string toks(const int_fifo* q) {
    return list(q, [](const int_node* n) { return tok(n->i); });
}

// One line per non-empty section of `t`.
inline std::string dump_tree(const config_tree& t) {
    // Sections are tested for a non-null pointer or a non-zero number. A queue that was allocated
    // but holds nothing still gets a line, "name: []", while a number set explicitly to 0 cannot
    // be told from one never set.
    std::string out;
    auto line = [&out](const char* name, const std::string& v) {
        out += std::string(name) + ": " + v + "\n";
    };
    if (t.peers)
        line("peers", list(t.peers, [](const peer_node* p) {
                 return tok(p->host_mode) + " " + addr(p->addr) +
                        " minpoll=" + std::to_string(p->minpoll) +
                        " maxpoll=" + std::to_string(p->maxpoll) +
                        " ttl=" + std::to_string(p->ttl) +
                        " version=" + std::to_string(p->peerversion) +
                        " key=" + std::to_string(p->peerkey) + " flags=" + avs(p->peerflags) +
                        " group=" + (p->group ? p->group : "-");
             }));
    if (t.unpeers)
        line("unpeers", list(t.unpeers, [](const unpeer_node* u) {
                 return "id=" + std::to_string(u->assocID) + " " + addr(u->addr);
             }));
    if (t.broadcastclient) line("broadcastclient", std::to_string(t.broadcastclient));
    if (t.manycastserver) line("manycastserver", list(t.manycastserver, addr));
    if (t.multicastclient) line("multicastclient", list(t.multicastclient, addr));
    if (t.tos_opts) line("tos", avs(t.tos_opts));
    if (t.stats_list) line("statistics", toks(t.stats_list));
    if (t.stats_dir) line("statsdir", t.stats_dir);
    if (t.filegen_opts)
        line("filegen", list(t.filegen_opts, [](const filegen_node* f) {
                 return tok(f->filegen_token) + avs(f->options);
             }));
    if (t.discard_opts) line("discard", avs(t.discard_opts));
    if (t.mru_opts) line("mru", avs(t.mru_opts));
    if (t.restrict_opts)
        line("restrict", list(t.restrict_opts, [](const restrict_node* r) {
                 return addr(r->addr) + " mask " + addr(r->mask) + " " + toks(r->flags) + " line " +
                        std::to_string(r->line_no);
             }));
    if (t.fudge)
        line("fudge", list(t.fudge, [](const addr_opts_node* a) {
                 return addr(a->addr) + avs(a->options);
             }));
    if (t.rlimit) line("rlimit", avs(t.rlimit));
    if (t.tinker) line("tinker", avs(t.tinker));
    if (t.enable_opts) line("enable", avs(t.enable_opts));
    if (t.disable_opts) line("disable", avs(t.disable_opts));
    const config_auth& a = t.auth;
    if (a.control_key) line("controlkey", std::to_string(a.control_key));
    if (a.request_key) line("requestkey", std::to_string(a.request_key));
    if (a.revoke) line("revoke", std::to_string(a.revoke));
    if (a.cryptosw) line("cryptosw", std::to_string(a.cryptosw));
    if (a.crypto_cmd_list) line("crypto", avs(a.crypto_cmd_list));
    if (a.keys) line("keys", a.keys);
    if (a.keysdir) line("keysdir", a.keysdir);
    if (a.trusted_key_list) line("trustedkey", avs(a.trusted_key_list));
    if (a.ntp_signd_socket) line("ntpsigndsocket", a.ntp_signd_socket);
    if (t.logconfig) line("logconfig", avs(t.logconfig));
    if (t.phone)
        line("phone", list(t.phone, [](const string_node* s) { return std::string(s->s); }));
    if (t.setvar)
        line("setvar", list(t.setvar, [](const setvar_node* s) {
                 return std::string(s->var) + "=" + s->val + (s->isdefault ? " default" : "");
             }));
    if (t.ttl) line("ttl", list(t.ttl, [](const int_node* n) { return std::to_string(n->i); }));
    if (t.trap)
        line("trap",
             list(t.trap, [](const addr_opts_node* n) { return addr(n->addr) + avs(n->options); }));
    if (t.vars) line("vars", avs(t.vars));
    if (t.nic_rules)
        line("nic", list(t.nic_rules, [](const nic_rule_node* n) {
                 // A zero match_class means the rule names an interface, so if_name is read only
                 // in that case.
                 return tok(n->action) + " " +
                        (n->match_class ? tok(n->match_class) : std::string(n->if_name));
             }));
    if (t.reset_counters) line("reset", toks(t.reset_counters));
    if (t.sim_details)
        line("simulate", list(t.sim_details, [](const sim_node* s) {
                 // Each server is printed as "?", so the dump shows how many there are but not
                 // their contents.
                 return avs(s->init_opts) + " servers=" + list(s->servers, [](const server_info*) {
                            return std::string("?");
                        });
             }));
    return out;
}

struct parse_outcome {
    std::string tree;
    std::string log;
    int no_errors = 0;     // remote only
    std::string err_msg;   // remote only
    // Filled by parse_file_text only; a remote parse leaves it 0.
    int include_level = 0; // after the parse
};

// Closes whatever the parse left open, as the daemon does after a parse.
inline void close_include_stack() {
    // Works down from the innermost open file to fp[0] and leaves curr_include_level at -1, so a
    // later file parse must set it to 0 again. When it is already -1, nothing is closed.
    for (; curr_include_level >= 0; --curr_include_level) {
        FCLOSE(fp[curr_include_level]);
        fp[curr_include_level] = nullptr;
    }
    ip_file = nullptr;
}

// The rewind makes the scanner start at the first byte rather than at the end of what was just
// written. The stream passes to the returned input_file, which close_include_stack later closes
// through fp.
inline input_file* text_source(const std::string& text, const char* name) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return F_STREAM(name, f);
}

inline parse_outcome parse_file_text(const std::string& text) {
    log_capture cap;
    init_lexer();
    init_syntax_tree(&cfgt);
    fp[0] = text_source(text, "test.conf");
    curr_include_level = 0;
    ip_file = fp[0];
    yyparse();
    parse_outcome o;
    // Taken before close_include_stack, which would leave -1 here.
    o.include_level = curr_include_level;
    close_include_stack();
    // The dump copies everything into a string, so it has to come before the tree is freed.
    o.tree = dump_tree(cfgt);
    free_config_tree(&cfgt);
    // Read after the tree is freed, so anything logged up to then is included.
    o.log = cap.text();
    init_lexer();
    return o;
}

// Points the scanner at `text` as remote configuration, as the control
// server hands it over; `src` gets the name and must outlive the reading.
inline void use_remote_text(input_file& src, const std::string& text,
                            const char* name = "remote config from 127.0.0.1") {
    // Text that does not fit is cut to the buffer size less one, and an embedded NUL ends it
    // early.
    std::snprintf(remote_config.buffer, sizeof(remote_config.buffer), "%s", text.c_str());
    src = input_file{};
    src.fname = name;
    src.line_no = 1;
    src.col_no = 1;
    // The scanner keeps a pointer to src, hence the demand that src outlive the reading.
    ip_file = &src;
    input_from_file = 0;
}

inline parse_outcome parse_remote_text(const std::string& text) {
    log_capture cap;
    init_lexer();
    init_syntax_tree(&cfgt);
    std::string body = text;
    // Unterminated text gets a final newline, so "a" becomes "a\n"; empty text stays empty, which
    // lets a test parse no input at all.
    if (!body.empty() && body.back() != '\n') body += '\n';
    input_file remote{};
    use_remote_text(remote, body);
    yyparse();
    parse_outcome o;
    o.tree = dump_tree(cfgt);
    free_config_tree(&cfgt);
    o.no_errors = remote_config.no_errors;
    o.err_msg = remote_config.err_msg;
    o.log = cap.text();
    init_lexer();
    return o;
}

} // namespace cfgtest
