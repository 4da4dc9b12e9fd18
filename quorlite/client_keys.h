// The client's symmetric keys, read from the key file into a list, and the
// MACs made and checked with them. A MAC is the 32-bit key identifier
// followed by the digest of the key octets and the packet octets before
// the identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

inline constexpr size_t CLIENT_KEY_MAX = 64;       // octets of one key
inline constexpr size_t CLIENT_KEY_TEXT_MAX = 128; // characters of its text
inline constexpr size_t CLIENT_KEY_LITERAL = 20;   // longer texts are hexadecimal
inline constexpr size_t CLIENT_TYPE_MAX = 9;       // characters of the digest name
inline constexpr size_t CLIENT_MAC_MAX = 20;       // octets of digest a reply's MAC may carry

struct client_key {
    int key_id;
    int key_len;                     // octets of key_seq in use
    char typen[CLIENT_TYPE_MAX + 1]; // the digest name as written in the file
    int key_type;                    // its digest identifier, 0 when unknown
    uint8_t key_seq[CLIENT_KEY_MAX];
};

// Module state: the keys in file order.
extern std::vector<client_key> keys;
extern int key_cnt;

// No keys (tests).
void init_client_keys();
// Reads the key file into list (replacing what it held): the number of
// keys read, or -1 when the file cannot be opened or is empty.
int auth_init(const char* keyfile, std::vector<client_key>* list);
// The same from a file already open: -1 when it holds no line.
int read_client_keys(FILE* fp, std::vector<client_key>* list);
// The first key with that identifier; null when there is none.
const client_key* get_key(int key_id);
// Digest of the key and the packet octets into digest: its length, or 0
// when no digest is made (a packet length not a multiple of 4, an unknown
// digest type, or a digest that does not fit).
int make_mac(std::span<const uint8_t> pkt_data, const client_key& cmp_key,
             std::span<uint8_t> digest);
// 1 when the MAC of mac_size digest octets behind the key identifier that
// starts length octets into pkt_data verifies with the key, else 0.
int auth_md5(std::span<const uint8_t> pkt_data, size_t length, size_t mac_size,
             const client_key& cmp_key);
