// Node constructors and destructors of the configuration tree, and the
// history of finished trees.
#include "ntp_config_tree.h"

#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ntp_parser.h"
#include "ntp_proto_settings.h"
#include "ntp_scanner.h"
#include "quor/emalloc.h"
#include "quor/msyslog.h"
#include "quor/ntp_packet.h"

// Builds the nodes of a configuration tree, checks peer options on the way, and frees nodes,
// sections and whole trees. The create functions take over the texts, addresses and queues handed
// to them, and the destroy functions release these along with the node. The section functions free
// one part of a tree and clear its pointers, so a part may be released early and free_config_tree
// can still run over the whole tree later. cfgt is a static record, while the finished trees hang
// in a list from cfg_tree_history.
config_tree cfgt;
// Head of the history, chained through link; null when there are no trees.
config_tree* cfg_tree_history;

namespace {

// Nodes must start zeroed: the create functions set only the fields they know, and code such as
// the ident option frees a pointer that may never have been set. No constructor runs, so this
// suits plain record types only.
template <class T> T* alloc_node() {
    return static_cast<T*>(ereallocz(nullptr, sizeof(T), 0, 1));
}

// Frees every node of a queue with `destroy_one`, then the anchor.
template <class Node, class Fn> void destroy_fifo(node_fifo<Node>* fifo, Fn destroy_one) {
    if (fifo == nullptr) return;
    // Each node is unlinked before it is destroyed, so the walk never reads the link of a freed
    // node.
    while (Node* n = unlink_fifo_head(fifo))
        destroy_one(n);
    free_fifo_anchor(fifo);
}

// A fresh attribute node of the given kind; the caller sets its value.
attr_val* new_attr_val(int attr, int type) {
    attr_val* av = alloc_node<attr_val>();
    av->attr = attr;
    av->type = type;
    return av;
}

// The type tag alone decides whether there is a text to free, so a T_String node must own a heap
// text, and a node whose text was given away must change its type.
void destroy_attr_val(attr_val* av) {
    if (av->type == T_String) std::free(av->value.s);
    std::free(av);
}

// Peer option ranges and refusals.
constexpr int MAX_POLL_OPTION = 255;
constexpr unsigned MAX_TTL_OPTION = MAX_TTL - 1; // an index of sys_ttl
// The largest version accepted; it fits the eight-bit field it is stored in.
constexpr unsigned MAX_PEER_VERSION = 254;
// The largest 32-bit unsigned number, which is also what -1 becomes when it is converted.
constexpr unsigned INVALID_KEY = 4294967295U;

// Applies one non-flag option to `peer`; false when it is refused.
bool apply_peer_option(peer_node* peer, attr_val* option) {
    // Bad values are handled in two ways. A poll value out of range is logged, replaced by a limit
    // and still accepted; a bad key, ttl or version is refused, which costs the whole peer.
    switch (option->attr) {
    case T_Ident:
        // When ident is given more than once the last one wins, and the earlier text is released
        // here. The new text is moved, not copied.
        std::free(peer->group);
        peer->group = option->value.s;
        option->value.s = nullptr;
        option->type = T_Integer; // nothing left to free
        return true;
    case T_Key:
        if (option->value.u == INVALID_KEY) {
            msyslog(LOG_ERR, "key: invalid argument");
            return false;
        }
        peer->peerkey = option->value.u;
        return true;
    case T_Minpoll:
        // The upper limit of 255 is the most an eight-bit field can hold, so the cast below loses
        // nothing. A value of 300 is logged and becomes NTP_MINPOLL.
        if (option->value.i < NTP_MINPOLL || option->value.i > MAX_POLL_OPTION) {
            msyslog(LOG_INFO, "minpoll: provided value (%d) is out of range [%d-%d])",
                    option->value.i, NTP_MINPOLL, MAX_POLL_OPTION);
            peer->minpoll = NTP_MINPOLL;
        } else {
            peer->minpoll = static_cast<std::uint8_t>(option->value.i);
        }
        return true;
    case T_Maxpoll:
        // Zero is accepted here, and the saving code reads it as "not given". A value of -1 is
        // logged and becomes NTP_MAXPOLL.
        if (option->value.i < 0 || option->value.i > NTP_MAXPOLL) {
            msyslog(LOG_INFO, "maxpoll: provided value (%d) is out of range [0-%d])",
                    option->value.i, NTP_MAXPOLL);
            peer->maxpoll = NTP_MAXPOLL;
        } else {
            peer->maxpoll = static_cast<std::uint8_t>(option->value.i);
        }
        return true;
    case T_Mode:
        // Stored in the same field as ttl but without its limit; if both options are given, the
        // later one stays.
        peer->ttl = option->value.u;
        return true;
    case T_Ttl:
        if (option->value.u > MAX_TTL_OPTION) {
            msyslog(LOG_ERR, "ttl: invalid argument");
            return false;
        }
        peer->ttl = option->value.u;
        return true;
    case T_Version:
        if (option->value.u > MAX_PEER_VERSION) {
            msyslog(LOG_ERR, "version: invalid argument");
            return false;
        }
        peer->peerversion = static_cast<std::uint8_t>(option->value.u);
        return true;
    default:
        // An unknown option counts as refused, so create_peer_node drops the peer instead of
        // ignoring the option.
        msyslog(LOG_ERR, "Unknown peer/server option token %s", token_name(option->attr));
        return false;
    }
}

// An empty text is not a number. The cast matters because isdigit is undefined for negative
// values, which a plain char can have.
bool all_decimal_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

} // namespace

void* alloc_fifo_anchor(std::size_t size) {
    return ereallocz(nullptr, size, 0, 1);
}

// Releases the anchor alone. Nodes still queued would be lost, so the queue has to be emptied
// first, as destroy_fifo does.
void free_fifo_anchor(void* anchor) {
    std::free(anchor);
}

attr_val* create_attr_dval(int attr, double value) {
    attr_val* av = new_attr_val(attr, T_Double);
    av->value.d = value;
    return av;
}

attr_val* create_attr_ival(int attr, int value) {
    attr_val* av = new_attr_val(attr, T_Integer);
    av->value.i = value;
    return av;
}

attr_val* create_attr_uval(int attr, unsigned value) {
    attr_val* av = new_attr_val(attr, T_U_int);
    av->value.u = value;
    return av;
}

// Both ends are stored as given, without a check of their order.
attr_val* create_attr_rangeval(int attr, int first, int last) {
    attr_val* av = new_attr_val(attr, T_Intrange);
    av->value.r.first = first;
    av->value.r.last = last;
    return av;
}

// Takes over the heap text. A null is replaced by an allocated empty text, so readers find a valid
// string and the destructor can free it like any other.
attr_val* create_attr_sval(int attr, char* text) {
    attr_val* av = new_attr_val(attr, T_String);
    av->value.s = text != nullptr ? text : estrdup_impl("");
    return av;
}

int_node* create_int_node(int value) {
    int_node* n = alloc_node<int_node>();
    n->i = value;
    return n;
}

string_node* create_string_node(char* text) {
    string_node* n = alloc_node<string_node>();
    n->s = text;
    return n;
}

// Takes over the address text, which destroy_address_node frees later. The family must be one of
// the three node codes, and a missing address is not allowed.
address_node* create_address_node(char* address, int family) {
    REQUIRE(address != nullptr);
    REQUIRE(AF_UNSPEC_NODE == family || AF_INET_NODE == family || AF_INET6_NODE == family);
    address_node* n = alloc_node<address_node>();
    n->address = address;
    n->type = static_cast<std::uint16_t>(family);
    return n;
}

// Null is accepted so that callers can pass optional addresses, such as a missing mask or the
// address of an unpeer by number, without a test.
void destroy_address_node(address_node* node) {
    if (node == nullptr) return;
    REQUIRE(node->address != nullptr);
    std::free(node->address);
    std::free(node);
}

// Consumes the address and the options whether it succeeds or not. After a null result the caller
// must not use or free either of them.
peer_node* create_peer_node(address_node* addr, int host_mode, attr_val_fifo* options) {
    peer_node* peer = alloc_node<peer_node>();
    peer->addr = addr;
    peer->host_mode = host_mode;
    peer->peerversion = 4;
    bool refused = false;
    // The loop goes on after a refusal, so each bad option is logged and each node is released.
    while (attr_val* option = unlink_fifo_head(options)) {
        if (option->attr == T_Flag) {
            // The flag node itself moves to the peer's own queue, so it must not reach the destroy
            // call below.
            peer->peerflags = append_gen_fifo(peer->peerflags, option);
            continue;
        }
        if (!apply_peer_option(peer, option)) refused = true;
        destroy_attr_val(option);
    }
    // All nodes are gone by now; this frees the anchor that held them.
    destroy_attr_val_fifo(options);
    // One refused option discards the peer: with version 255, for example, nothing is kept even if
    // the other options were fine. The pieces freed here are the same ones destroy_peer_fifo
    // frees, so a new owned field has to be added in both places.
    if (refused) {
        destroy_address_node(peer->addr);
        destroy_attr_val_fifo(peer->peerflags);
        std::free(peer->group);
        std::free(peer);
        return nullptr;
    }
    return peer;
}

// Decides between an association number and an address. "4711" is stored as assocID 4711 and its
// address node is freed; "70000" is above 65535 and stays an address, as does any text with a
// character other than a digit.
unpeer_node* create_unpeer_node(address_node* addr) {
    unpeer_node* node = alloc_node<unpeer_node>();
    const char* text = addr->address;
    // strtoul alone would also accept leading blanks and a sign, so the digits are checked first.
    if (all_decimal_digits(text)) {
        // strtoul reports an overflow through errno and does not clear an old value, so it has to
        // be zero before the call.
        errno = 0;
        char* end = nullptr;
        unsigned long id = std::strtoul(text, &end, 10);
        if (errno == 0 && *end == '\0' && id <= 65535) {
            node->assocID = static_cast<std::uint16_t>(id);
            destroy_address_node(addr);
            return node;
        }
    }
    // A non-null addr tells later code that this entry names a host and assocID is not in use.
    node->addr = addr;
    return node;
}

filegen_node* create_filegen_node(int filegen_token, attr_val_fifo* options) {
    filegen_node* n = alloc_node<filegen_node>();
    n->filegen_token = filegen_token;
    n->options = options;
    return n;
}

// Takes over all three parts. A null addr stands for the default or source entry, which the flags
// tell apart, and a null mask means none was given.
restrict_node* create_restrict_node(address_node* addr, address_node* mask, int_fifo* flags,
                                    int line_no) {
    restrict_node* n = alloc_node<restrict_node>();
    n->addr = addr;
    n->mask = mask;
    n->flags = flags;
    n->line_no = line_no;
    return n;
}

void destroy_restrict_node(restrict_node* node) {
    if (node == nullptr) return;
    destroy_address_node(node->addr);
    destroy_address_node(node->mask);
    destroy_int_fifo(node->flags);
    std::free(node);
}

// Used for trap and fudge alike; the node owns both the address and the options.
addr_opts_node* create_addr_opts_node(address_node* addr, attr_val_fifo* options) {
    addr_opts_node* n = alloc_node<addr_opts_node>();
    n->addr = addr;
    n->options = options;
    return n;
}

setvar_node* create_setvar_node(char* var, char* val, int isdefault) {
    // Cuts the name at the first equals sign: "foo=bar" leaves "foo". The cut is made in place, so
    // var must be writable, and the block is still freed as a whole later.
    if (char* eq = std::strchr(var, '=')) *eq = '\0';
    setvar_node* n = alloc_node<setvar_node>();
    n->var = var;
    n->val = val;
    n->isdefault = isdefault;
    return n;
}

nic_rule_node* create_nic_rule_node(int match_class, char* if_name, int action) {
    // A rule needs a class or a name to match on; the saving code prints if_name without a test
    // when there is no class.
    REQUIRE(match_class != 0 || if_name != nullptr);
    nic_rule_node* n = alloc_node<nic_rule_node>();
    n->match_class = match_class;
    n->if_name = if_name;
    n->action = action;
    return n;
}

// Script settings are not kept: the queue is taken over and released, and the null result means
// there is no node to append.
script_info* create_sim_script_info(double, attr_val_fifo* script_queue) {
    destroy_attr_val_fifo(script_queue);
    return nullptr;
}

// Like the script entries, a server is discarded; its address and scripts are freed here because
// the caller has handed them over.
server_info* create_sim_server(address_node* addr, double, script_info_fifo* script) {
    destroy_address_node(addr);
    destroy_script_info_fifo(script);
    return nullptr;
}

sim_node* create_sim_node(attr_val_fifo* init_opts, server_info_fifo* servers) {
    sim_node* n = alloc_node<sim_node>();
    n->init_opts = init_opts;
    n->servers = servers;
    return n;
}

void destroy_int_fifo(int_fifo* fifo) {
    destroy_fifo(fifo, [](int_node* n) { std::free(n); });
}

void destroy_string_fifo(string_fifo* fifo) {
    destroy_fifo(fifo, [](string_node* n) {
        std::free(n->s);
        std::free(n);
    });
}

void destroy_attr_val_fifo(attr_val_fifo* fifo) {
    destroy_fifo(fifo, destroy_attr_val);
}

void destroy_address_fifo(address_fifo* fifo) {
    destroy_fifo(fifo, destroy_address_node);
}

void destroy_filegen_fifo(filegen_fifo* fifo) {
    destroy_fifo(fifo, [](filegen_node* n) {
        destroy_attr_val_fifo(n->options);
        std::free(n);
    });
}

void destroy_restrict_fifo(restrict_fifo* fifo) {
    destroy_fifo(fifo, destroy_restrict_node);
}

// val may be null, which free accepts.
void destroy_setvar_fifo(setvar_fifo* fifo) {
    destroy_fifo(fifo, [](setvar_node* n) {
        std::free(n->var);
        std::free(n->val);
        std::free(n);
    });
}

void destroy_addr_opts_fifo(addr_opts_fifo* fifo) {
    destroy_fifo(fifo, [](addr_opts_node* n) {
        destroy_address_node(n->addr);
        destroy_attr_val_fifo(n->options);
        std::free(n);
    });
}

// Frees all that create_peer_node gathered: the address, the flag queue and the ident text.
void destroy_peer_fifo(peer_fifo* fifo) {
    destroy_fifo(fifo, [](peer_node* n) {
        destroy_address_node(n->addr);
        destroy_attr_val_fifo(n->peerflags);
        std::free(n->group);
        std::free(n);
    });
}

// Entries made from a number have no address, which destroy_address_node accepts.
void destroy_unpeer_fifo(unpeer_fifo* fifo) {
    destroy_fifo(fifo, [](unpeer_node* n) {
        destroy_address_node(n->addr);
        std::free(n);
    });
}

void destroy_nic_rule_fifo(nic_rule_fifo* fifo) {
    destroy_fifo(fifo, [](nic_rule_node* n) {
        std::free(n->if_name);
        std::free(n);
    });
}

// Frees the records only; create_sim_script_info never makes one.
void destroy_script_info_fifo(script_info_fifo* fifo) {
    destroy_fifo(fifo, [](script_info* n) { std::free(n); });
}

void destroy_server_info_fifo(server_info_fifo* fifo) {
    destroy_fifo(fifo, [](server_info* n) { std::free(n); });
}

void destroy_sim_fifo(sim_fifo* fifo) {
    destroy_fifo(fifo, [](sim_node* n) {
        destroy_attr_val_fifo(n->init_opts);
        destroy_server_info_fifo(n->servers);
        std::free(n);
    });
}

// Overwrites without freeing, so whatever the tree owned must have been released or handed on
// before.
void init_syntax_tree(config_tree* tree) {
    std::memset(tree, 0, sizeof(*tree));
}

// The pointers are cleared after the queues are freed, here and in the functions below. A second
// call then finds null and does nothing, where a stale pointer would be freed twice.
void free_config_other_modes(config_tree* tree) {
    destroy_address_fifo(tree->manycastserver);
    destroy_address_fifo(tree->multicastclient);
    tree->manycastserver = nullptr;
    tree->multicastclient = nullptr;
    tree->broadcastclient = 0;
}

// Covers only the two lists of the section; its file and directory names are released by
// free_auth_node.
void free_config_auth(config_tree* tree) {
    destroy_attr_val_fifo(tree->auth.crypto_cmd_list);
    destroy_attr_val_fifo(tree->auth.trusted_key_list);
    tree->auth.crypto_cmd_list = nullptr;
    tree->auth.trusted_key_list = nullptr;
}

void free_config_tos(config_tree* tree) {
    destroy_attr_val_fifo(tree->tos_opts);
    tree->tos_opts = nullptr;
}

void free_config_monitor(config_tree* tree) {
    std::free(tree->stats_dir);
    destroy_int_fifo(tree->stats_list);
    destroy_filegen_fifo(tree->filegen_opts);
    tree->stats_dir = nullptr;
    tree->stats_list = nullptr;
    tree->filegen_opts = nullptr;
}

// Covers discard, mru and restrict together, so none of the three may still be needed when this is
// called.
void free_config_access(config_tree* tree) {
    destroy_attr_val_fifo(tree->discard_opts);
    destroy_attr_val_fifo(tree->mru_opts);
    destroy_restrict_fifo(tree->restrict_opts);
    tree->discard_opts = nullptr;
    tree->mru_opts = nullptr;
    tree->restrict_opts = nullptr;
}

void free_config_tinker(config_tree* tree) {
    destroy_attr_val_fifo(tree->tinker);
    tree->tinker = nullptr;
}

void free_config_rlimit(config_tree* tree) {
    destroy_attr_val_fifo(tree->rlimit);
    tree->rlimit = nullptr;
}

void free_config_system_opts(config_tree* tree) {
    destroy_attr_val_fifo(tree->enable_opts);
    destroy_attr_val_fifo(tree->disable_opts);
    tree->enable_opts = nullptr;
    tree->disable_opts = nullptr;
}

void free_config_logconfig(config_tree* tree) {
    destroy_attr_val_fifo(tree->logconfig);
    tree->logconfig = nullptr;
}

void free_config_phone(config_tree* tree) {
    destroy_string_fifo(tree->phone);
    tree->phone = nullptr;
}

void free_config_setvar(config_tree* tree) {
    destroy_setvar_fifo(tree->setvar);
    tree->setvar = nullptr;
}

void free_config_ttl(config_tree* tree) {
    destroy_int_fifo(tree->ttl);
    tree->ttl = nullptr;
}

void free_config_trap(config_tree* tree) {
    destroy_addr_opts_fifo(tree->trap);
    tree->trap = nullptr;
}

void free_config_fudge(config_tree* tree) {
    destroy_addr_opts_fifo(tree->fudge);
    tree->fudge = nullptr;
}

void free_config_vars(config_tree* tree) {
    destroy_attr_val_fifo(tree->vars);
    tree->vars = nullptr;
}

void free_config_peers(config_tree* tree) {
    destroy_peer_fifo(tree->peers);
    tree->peers = nullptr;
}

void free_config_unpeers(config_tree* tree) {
    destroy_unpeer_fifo(tree->unpeers);
    tree->unpeers = nullptr;
}

void free_config_nic_rules(config_tree* tree) {
    destroy_nic_rule_fifo(tree->nic_rules);
    tree->nic_rules = nullptr;
}

void free_config_reset_counters(config_tree* tree) {
    destroy_int_fifo(tree->reset_counters);
    tree->reset_counters = nullptr;
}

void free_config_sim(config_tree* tree) {
    destroy_sim_fifo(tree->sim_details);
    tree->sim_details = nullptr;
}

// Releases the three texts of the auth section. The key numbers and revoke are plain values and
// keep their contents.
void free_auth_node(config_tree* tree) {
    std::free(tree->auth.keys);
    std::free(tree->auth.keysdir);
    std::free(tree->auth.ntp_signd_socket);
    tree->auth.keys = nullptr;
    tree->auth.keysdir = nullptr;
    tree->auth.ntp_signd_socket = nullptr;
}

// Frees the source text, every section and the tree itself; for `cfgt`,
// which is no heap record, only its contents.
void free_config_tree(config_tree* tree) {
    // The value is a union, so it is freed only when the type says it holds a text, or when the
    // type is still zero as in a freshly cleared tree.
    if (tree->source.type == T_String || tree->source.type == 0) std::free(tree->source.value.s);
    tree->source.value.s = nullptr;
    free_config_other_modes(tree);
    free_config_auth(tree);
    free_config_tos(tree);
    free_config_monitor(tree);
    free_config_access(tree);
    free_config_tinker(tree);
    free_config_rlimit(tree);
    free_config_system_opts(tree);
    free_config_logconfig(tree);
    free_config_phone(tree);
    free_config_setvar(tree);
    free_config_ttl(tree);
    free_config_trap(tree);
    free_config_fudge(tree);
    free_config_vars(tree);
    free_config_peers(tree);
    free_config_unpeers(tree);
    free_config_nic_rules(tree);
    free_config_reset_counters(tree);
    free_config_sim(tree);
    free_auth_node(tree);
    // When cfgt is kept, its pointers are null but plain numbers such as the control key remain;
    // init_syntax_tree is what makes the record blank again.
    if (tree != &cfgt) std::free(tree);
}

void free_all_config_trees() {
    config_tree* tree = cfg_tree_history;
    // The head is cleared before the first tree is freed, so the global never points at released
    // memory.
    cfg_tree_history = nullptr;
    while (tree != nullptr) {
        // The link has to be read first, because free_config_tree releases the record that holds
        // it.
        config_tree* next = tree->link;
        free_config_tree(tree);
        tree = next;
    }
}
