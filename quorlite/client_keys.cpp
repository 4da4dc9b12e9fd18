// The client's key file reader and its MACs.
#include "client_keys.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "input_file.h"
#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quor/globals.h"
#include "quor/msyslog.h"
#include "quor/textconv.h"

std::vector<client_key> keys;
int key_cnt = 0;

namespace {

constexpr size_t KEY_LINE_MAX = 199; // characters of one line

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Up to three whitespace-separated fields of the line before any '#'.
struct key_fields {
    std::string_view f[3];
    int count = 0;
};

key_fields split_fields(std::string_view line) {
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
        line = line.substr(0, hash);
    key_fields out;
    size_t i = 0;
    while (out.count < 3) {
        while (i < line.size() && is_space(line[i]))
            ++i;
        if (i == line.size()) break;
        const size_t start = i;
        while (i < line.size() && !is_space(line[i]))
            ++i;
        out.f[out.count++] = line.substr(start, i - start);
    }
    return out;
}

// A decimal int, optional sign, nothing else.
bool parse_key_id(std::string_view t, int& id) {
    size_t i = 0;
    const bool neg = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) ++i;
    if (i == t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        v = v * 10 + (t[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    v = neg ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    id = int(v);
    return true;
}

// The key octets of a key text: as they stand up to 20 characters, else
// hexadecimal of even length.
bool parse_key_text(std::string_view t, client_key& k) {
    if (t.size() <= CLIENT_KEY_LITERAL) {
        std::memcpy(k.key_seq, t.data(), t.size());
        k.key_len = int(t.size());
        return true;
    }
    if (t.size() % 2 != 0 || t.size() > 2 * CLIENT_KEY_MAX) return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        const int hi = hex_val(t[i]);
        const int lo = hex_val(t[i + 1]);
        if (hi < 0 || lo < 0) return false;
        k.key_seq[i / 2] = uint8_t(hi << 4 | lo);
    }
    k.key_len = int(t.size() / 2);
    return true;
}

// The digest identifier of a name; false for a digest longer than a MAC
// holds (refused with a message). An unknown name gives 0 and true: such a
// key simply makes no MACs. The length is tested here, not by
// keytype_from_text: that one writes its refusal to standard error as well
// as to the log, and this program's log is shown there already.
bool digest_of_name(const char* name, int& type) {
    type = keytype_from_text(name, nullptr);
    if (type == 0) return true;
    uint8_t digest[MAC_DIGEST_ROOM];
    const unsigned len = mac_digest(type, {}, {}, digest);
    if (len == 0) {
        type = 0;
        return false;
    }
    if (len <= MAX_MDG_LEN) return true;
    msyslog(LOG_ERR, "key type %s %u octet digests are too big, max %lu", keytype_name(type), len,
            static_cast<unsigned long>(MAX_MDG_LEN));
    type = 0;
    return false;
}

// The key of one line; the number of fields scanned goes to scanned.
bool parse_key_line(const key_file_line& line, client_key& k, int& scanned) {
    scanned = 0;
    if (line.too_long) return false;
    const key_fields f = split_fields(line.text);
    if (f.count < 1 || !parse_key_id(f.f[0], k.key_id)) return false;
    scanned = 1;
    if (f.count < 2 || f.f[1].size() > CLIENT_TYPE_MAX) return false;
    f.f[1].copy(k.typen, f.f[1].size());
    k.typen[f.f[1].size()] = '\0';
    scanned = 2;
    if (f.count < 3 || f.f[2].size() > CLIENT_KEY_TEXT_MAX) return false;
    scanned = 3;
    return parse_key_text(f.f[2], k) && digest_of_name(k.typen, k.key_type);
}

} // namespace

void init_client_keys() {
    keys.clear();
    key_cnt = 0;
}

int read_client_keys(FILE* fp, std::vector<client_key>* list) {
    list->clear();
    key_cnt = 0;
    int line_cnt = 0;
    bool any_line = false;
    while (const auto line = read_key_file_line(fp, KEY_LINE_MAX)) {
        any_line = true;
        client_key k{};
        int scanned = 0;
        if (parse_key_line(*line, k, scanned)) {
            list->push_back(k);
            ++key_cnt;
        } else if (line->too_long) {
            msyslog(LOG_DEBUG, "auth_init: line %d longer than %d characters, skipping it.",
                    line_cnt, int(KEY_LINE_MAX));
        } else {
            msyslog(LOG_DEBUG, "auth_init: scanf %d items, skipping line %d.", scanned, line_cnt);
        }
        ++line_cnt;
    }
    return any_line ? key_cnt : -1;
}

int auth_init(const char* keyfile, std::vector<client_key>* list) {
    file_ptr fp = open_input_file(keyfile, "key file");
    if (!fp) {
        if (debug >= 1)
            mprintf("quorlite auth_init: Couldn't open key file %s for reading!\n", keyfile);
        return -1;
    }
    const int read = read_client_keys(fp.get(), list);
    if (read < 0 && debug >= 1) mprintf("quorlite auth_init: Key file %s is empty!\n", keyfile);
    return read;
}

const client_key* get_key(int key_id) {
    for (const client_key& k : keys)
        if (k.key_id == key_id) return &k;
    return nullptr;
}

int make_mac(std::span<const uint8_t> pkt_data, const client_key& cmp_key,
             std::span<uint8_t> digest) {
    if (cmp_key.key_len < 0 || size_t(cmp_key.key_len) > CLIENT_KEY_MAX || pkt_data.size() % 4 != 0)
        return 0;
    uint8_t out[MAC_DIGEST_ROOM];
    const unsigned int len =
        mac_digest(cmp_key.key_type, std::span<const uint8_t>(cmp_key.key_seq, cmp_key.key_len),
                   pkt_data, out);
    if (len == 0 || len > digest.size()) return 0;
    std::memcpy(digest.data(), out, len);
    OPENSSL_cleanse(out, sizeof out);
    return int(len);
}

int auth_md5(std::span<const uint8_t> pkt_data, size_t length, size_t mac_size,
             const client_key& cmp_key) {
    if (mac_size > CLIENT_MAC_MAX) return 0;
    if (length > pkt_data.size() || pkt_data.size() - length < 4 + mac_size) return 0;
    uint8_t digest[MAC_DIGEST_ROOM];
    const int len = make_mac(pkt_data.first(length), cmp_key, digest);
    // A MAC shorter than the key's digest does not prove the key.
    if (len == 0 || size_t(len) > mac_size) return 0;
    const bool same = CRYPTO_memcmp(digest, pkt_data.data() + length + 4, size_t(len)) == 0;
    OPENSSL_cleanse(digest, sizeof digest);
    return same ? 1 : 0;
}
