// Feeds arbitrary reply datagrams to the simple client's checks and their
// handling. The first byte picks the set-up: bit 0 loads an MD5 key (1)
// and a SHA1 key (2), bit 1 asks for authentication with key 1, bit 2
// makes the request's transmit time the reply's origin (so the checks
// after the origin test are reached). The rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include <netinet/in.h>
#include <openssl/evp.h>

#include "client_keys.h"
#include "kod_db.h"
#include "packets.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quorlite_main.h"

namespace {

client_key make_key(int id, const EVP_MD* md, const char* name, const char* secret) {
    client_key k{};
    k.key_id = id;
    std::snprintf(k.typen, sizeof k.typen, "%s", name);
    k.key_type = EVP_MD_get_type(md);
    k.key_len = int(std::strlen(secret));
    std::memcpy(k.key_seq, secret, size_t(k.key_len));
    return k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t setup = data[0];
    const std::span<const uint8_t> rpkt(data + 1, size - 1);

    init_client_keys();
    init_kod_db();
    init_quorlite_settings();
    if (setup & 1) {
        keys.push_back(make_key(1, EVP_md5(), "MD5", "md5secret"));
        keys.push_back(make_key(2, EVP_sha1(), "SHA1", "sha1secret"));
    }
    client_opts.authenticate = (setup & 2) != 0;
    client_opts.auth_key_id = 1;

    uint8_t spkt[QUORLITE_REQ_MAX] = {};
    spkt[0] = 0xe3;
    spkt[40] = 0xe9;
    spkt[47] = 1;
    if ((setup & 4) && rpkt.size() >= 32) std::memcpy(spkt + 40, rpkt.data() + 24, 8);

    sockaddr_u sender{};
    sender.sa4.sin_family = AF_INET;
    sender.sa4.sin_addr.s_addr = htonl(0x7f000001);
    bool answers = false;
    const int verdict = process_pkt(rpkt, &sender, 4, spkt, "fuzz", &answers);
    handle_pkt(verdict, rpkt, &sender, "fuzz.example");
    return 0;
}
