// The configuration tree: one section per kind of statement, each a queue of
// small C-shaped node records in the order of the text. The parser fills the
// tree under construction `cfgt`; finished trees are kept in
// `cfg_tree_history` until exit so that values handed on by reference stay
// alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "isc/assertions.h"
#include "quor/gen_fifo.h"

// A queue anchor of the library's kind (quor/gen_fifo.h); the tree's
// queues are allocated, and a null queue stands for an empty one.
template <class Node> using node_fifo = gen_fifo<Node>;

// Allocates a new, empty queue anchor.
void* alloc_fifo_anchor(std::size_t size);

// Appends `node` (when not null) at the tail; a null queue is made first.
template <class Node>
node_fifo<Node>* append_gen_fifo(std::type_identity_t<node_fifo<Node>>* q, Node* node) {
    if (q == nullptr) q = static_cast<node_fifo<Node>*>(alloc_fifo_anchor(sizeof(node_fifo<Node>)));
    if (node != nullptr) link_fifo(*q, node);
    return q;
}

// Removes and returns the first node, or null when the queue is null or empty.
template <class Node> Node* unlink_fifo_head(node_fifo<Node>* q) {
    return q != nullptr ? unlink_fifo(*q) : nullptr;
}

void free_fifo_anchor(void* anchor);

// Moves the nodes of `second` to the end of `first` and frees `second`'s
// anchor; when either is null the other is returned.
template <class Node>
node_fifo<Node>* concat_gen_fifos(node_fifo<Node>* first, node_fifo<Node>* second) {
    if (first == nullptr) return second;
    if (second == nullptr) return first;
    while (Node* n = unlink_fifo_head(second))
        append_gen_fifo(first, n);
    free_fifo_anchor(second);
    return first;
}

// Address families as the tree records them.
constexpr std::uint16_t AF_UNSPEC_NODE = 0;
constexpr std::uint16_t AF_INET_NODE = 2;
constexpr std::uint16_t AF_INET6_NODE = 26;

struct attr_val {
    attr_val* link;
    int attr; // a token number, or a character code for logconfig and trustedkey items
    int type; // T_Double, T_Integer, T_U_int, T_Intrange or T_String
    union {
        double d;
        int i;
        unsigned u;
        char* s;
        struct {
            int first;
            int last;
        } r;
    } value;
};

struct int_node {
    int_node* link;
    int i;
};

struct string_node {
    string_node* link;
    char* s;
};

struct address_node {
    address_node* link;
    char* address;
    std::uint16_t type; // 0 unspecified, 2 IPv4, 26 IPv6
};

using attr_val_fifo = node_fifo<attr_val>;
using int_fifo = node_fifo<int_node>;
using string_fifo = node_fifo<string_node>;
using address_fifo = node_fifo<address_node>;

struct peer_node {
    peer_node* link;
    address_node* addr;
    int host_mode; // token of the statement
    attr_val_fifo* peerflags;
    std::uint8_t minpoll;
    std::uint8_t maxpoll;
    std::uint32_t ttl;
    std::uint8_t peerversion;
    std::uint32_t peerkey;
    char* group;
};

struct unpeer_node {
    unpeer_node* link;
    std::uint16_t assocID; // 0 when an address is given
    address_node* addr;
};

struct filegen_node {
    filegen_node* link;
    int filegen_token;
    attr_val_fifo* options;
};

struct restrict_node {
    restrict_node* link;
    address_node* addr;
    address_node* mask;
    int_fifo* flags;
    int line_no;
};

struct setvar_node {
    setvar_node* link;
    char* var;
    char* val;
    int isdefault; // T_Default or 0
};

struct nic_rule_node {
    nic_rule_node* link;
    int match_class; // token of all/ipv4/ipv6/wildcard, or 0
    char* if_name;
    int action; // token of listen/ignore/drop
};

struct addr_opts_node {
    addr_opts_node* link;
    address_node* addr;
    attr_val_fifo* options;
};

// Server and action blocks of "simulate" are checked for syntax only; these
// records exist so that the grammar has something to type them with.
struct script_info {
    script_info* link;
};
struct server_info {
    server_info* link;
};
using script_info_fifo = node_fifo<script_info>;
using server_info_fifo = node_fifo<server_info>;

struct sim_node {
    sim_node* link;
    attr_val_fifo* init_opts;
    server_info_fifo* servers; // always empty
};

using peer_fifo = node_fifo<peer_node>;
using unpeer_fifo = node_fifo<unpeer_node>;
using filegen_fifo = node_fifo<filegen_node>;
using restrict_fifo = node_fifo<restrict_node>;
using setvar_fifo = node_fifo<setvar_node>;
using nic_rule_fifo = node_fifo<nic_rule_node>;
using addr_opts_fifo = node_fifo<addr_opts_node>;
using sim_fifo = node_fifo<sim_node>;

struct config_auth {
    int control_key;
    int cryptosw; // number of "crypto" statements
    attr_val_fifo* crypto_cmd_list;
    char* keys;
    char* keysdir;
    int request_key;
    int revoke;
    attr_val_fifo* trusted_key_list;
    char* ntp_signd_socket;
};

struct config_tree {
    config_tree* link;
    attr_val source; // attr 0 = file, 1 = remote; string = file name or sender
    std::time_t timestamp;
    peer_fifo* peers;
    unpeer_fifo* unpeers;
    int broadcastclient;
    address_fifo* manycastserver;
    address_fifo* multicastclient;
    attr_val_fifo* tos_opts;
    int_fifo* stats_list;
    char* stats_dir;
    filegen_fifo* filegen_opts;
    attr_val_fifo* discard_opts;
    attr_val_fifo* mru_opts;
    restrict_fifo* restrict_opts;
    addr_opts_fifo* fudge;
    attr_val_fifo* rlimit;
    attr_val_fifo* tinker;
    attr_val_fifo* enable_opts;
    attr_val_fifo* disable_opts;
    config_auth auth;
    attr_val_fifo* logconfig;
    string_fifo* phone;
    setvar_fifo* setvar;
    int_fifo* ttl;
    addr_opts_fifo* trap;
    attr_val_fifo* vars;
    nic_rule_fifo* nic_rules;
    int_fifo* reset_counters;
    sim_fifo* sim_details;
};

// Module state.
extern config_tree cfgt;              // the tree under construction
extern config_tree* cfg_tree_history; // finished trees, oldest first

// Constructors: zero-filled records that never come back null.
attr_val* create_attr_dval(int attr, double value);
attr_val* create_attr_ival(int attr, int value);
attr_val* create_attr_uval(int attr, unsigned value);
attr_val* create_attr_rangeval(int attr, int first, int last);
attr_val* create_attr_sval(int attr, char* text); // takes the text over
int_node* create_int_node(int value);
string_node* create_string_node(char* text); // takes the text over
address_node* create_address_node(char* address, int family);
void destroy_address_node(address_node* node);
peer_node* create_peer_node(address_node* addr, int host_mode, attr_val_fifo* options);
unpeer_node* create_unpeer_node(address_node* addr);
filegen_node* create_filegen_node(int filegen_token, attr_val_fifo* options);
restrict_node* create_restrict_node(address_node* addr, address_node* mask, int_fifo* flags,
                                    int line_no);
void destroy_restrict_node(restrict_node* node);
addr_opts_node* create_addr_opts_node(address_node* addr, attr_val_fifo* options);
setvar_node* create_setvar_node(char* var, char* val, int isdefault);
nic_rule_node* create_nic_rule_node(int match_class, char* if_name, int action);
script_info* create_sim_script_info(double duration, attr_val_fifo* script_queue);
server_info* create_sim_server(address_node* addr, double server_offset, script_info_fifo* script);
sim_node* create_sim_node(attr_val_fifo* init_opts, server_info_fifo* servers);

// Destructors by queue kind: each frees every node and the anchor.
void destroy_int_fifo(int_fifo* fifo);
void destroy_string_fifo(string_fifo* fifo);
void destroy_attr_val_fifo(attr_val_fifo* fifo);
void destroy_address_fifo(address_fifo* fifo);
void destroy_filegen_fifo(filegen_fifo* fifo);
void destroy_restrict_fifo(restrict_fifo* fifo);
void destroy_setvar_fifo(setvar_fifo* fifo);
void destroy_addr_opts_fifo(addr_opts_fifo* fifo);
void destroy_peer_fifo(peer_fifo* fifo);
void destroy_unpeer_fifo(unpeer_fifo* fifo);
void destroy_nic_rule_fifo(nic_rule_fifo* fifo);
void destroy_sim_fifo(sim_fifo* fifo);
void destroy_script_info_fifo(script_info_fifo* fifo);
void destroy_server_info_fifo(server_info_fifo* fifo);

void init_syntax_tree(config_tree* tree);
void free_config_tree(config_tree* tree);
void free_all_config_trees();

// Section free functions of `free_config_tree`; each clears what it freed.
void free_config_other_modes(config_tree* tree);
void free_config_auth(config_tree* tree);
void free_config_tos(config_tree* tree);
void free_config_monitor(config_tree* tree);
void free_config_access(config_tree* tree);
void free_config_tinker(config_tree* tree);
void free_config_rlimit(config_tree* tree);
void free_config_system_opts(config_tree* tree);
void free_config_logconfig(config_tree* tree);
void free_config_phone(config_tree* tree);
void free_config_setvar(config_tree* tree);
void free_config_ttl(config_tree* tree);
void free_config_trap(config_tree* tree);
void free_config_fudge(config_tree* tree);
void free_config_vars(config_tree* tree);
void free_config_peers(config_tree* tree);
void free_config_unpeers(config_tree* tree);
void free_config_nic_rules(config_tree* tree);
void free_config_reset_counters(config_tree* tree);
void free_config_sim(config_tree* tree);
void free_auth_node(config_tree* tree);
