// A fake of the daemon's MRU list answers for the query program's tests:
// it hands out nonces, reads the request's limits and prior entries, and
// answers with the entries behind the newest prior it still knows, the
// way a healthy daemon does. Tests bend it (errors, lost fragments,
// malformed answers) through its hook.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fake_ctl.h"

namespace fakectl {

struct mru_fake {
    struct entry {
        std::string addr; // address and port as the daemon writes it
        std::uint32_t first;
        std::uint32_t last;
        int ct;
        int mv;
        unsigned rs;
    };
    std::vector<entry> list; // oldest first
    std::uint32_t now = 0xe1000000;
    int nonces = 0;        // handed out so far
    int rows_per_frag = 2; // rows an answer holds per fragment allowed
    std::vector<std::string> mru_requests;
    std::vector<std::string> nonce_seen; // the nonce of each MRU request
    // Called before the normal answer; a non-empty result replaces it.
    std::function<std::vector<datagram>(const request&, int index)> hook;

    static std::string param(const std::string& text, const std::string& name) {
        const std::string key = name + "=";
        std::size_t at = 0;
        while ((at = text.find(key, at)) != std::string::npos) {
            if (at == 0 || text[at - 1] == ' ' || text[at - 1] == ',') {
                const std::size_t start = at + key.size();
                return text.substr(start, text.find(',', start) - start);
            }
            at += key.size();
        }
        return "";
    }

    std::string nonce_text() const { return "fab" + std::to_string(nonces); }

    std::vector<datagram> operator()(const request& r) {
        if (r.opcode() == CTL_OP_REQ_NONCE) {
            ++nonces;
            return make_reply(r, "nonce=" + nonce_text() + "\r\n");
        }
        if (r.opcode() != CTL_OP_READ_MRU) return {};
        const int index = int(mru_requests.size());
        mru_requests.push_back(r.data);
        nonce_seen.push_back(param(r.data, "nonce"));
        if (hook) {
            std::vector<datagram> v = hook(r, index);
            if (!v.empty()) return v;
        }
        return answer(r);
    }

    static std::string ts(std::uint32_t s) {
        char b[32];
        std::snprintf(b, sizeof b, "0x%08x.%08x", s, 0u);
        return b;
    }

    std::vector<datagram> answer(const request& r) {
        const std::string& q = r.data;
        std::size_t start = 0;
        std::string text;
        const entry* last_sent = nullptr; // what last.newest names
        if (!param(q, "addr.0").empty()) {
            // The newest prior the list still holds with that last time.
            bool found = false;
            for (int i = 0; !found && !param(q, "addr." + std::to_string(i)).empty(); ++i) {
                const std::string a = param(q, "addr." + std::to_string(i));
                const std::string l = param(q, "last." + std::to_string(i));
                for (std::size_t k = 0; k < list.size(); ++k) {
                    if (list[k].addr == a && ts(list[k].last) == l) {
                        text += "last.older=" + l + ", addr.older=" + a + ", ";
                        start = k + 1;
                        last_sent = &list[k];
                        found = true;
                        break;
                    }
                }
            }
            if (!found) return {make_error(r, CERR_UNKNOWNVAR)};
        }
        int rows = 96;
        if (!param(q, "frags").empty()) rows = std::stoi(param(q, "frags")) * rows_per_frag;
        if (!param(q, "limit").empty()) rows = std::stoi(param(q, "limit"));
        const std::string mincount = param(q, "mincount");
        int n = 0;
        std::size_t k = start;
        for (; k < list.size() && n < rows; ++k) {
            const entry& e = list[k];
            if (!mincount.empty() && e.ct < std::stoi(mincount)) continue;
            const std::string i = std::to_string(n);
            char rs[16];
            std::snprintf(rs, sizeof rs, "0x%x", e.rs);
            text += "addr." + i + "=" + e.addr + ", last." + i + "=" + ts(e.last) + ", first." + i +
                    "=" + ts(e.first) + ", ct." + i + "=" + std::to_string(e.ct) + ", mv." + i +
                    "=" + std::to_string(e.mv) + ", rs." + i + "=" + rs + ", ";
            last_sent = &e;
            ++n;
        }
        if (k >= list.size()) {
            text += "now=" + ts(now);
            if (last_sent != nullptr) text += ", last.newest=" + ts(last_sent->last);
        }
        text += "\r\n";
        return make_reply(r, text);
    }
};

} // namespace fakectl
