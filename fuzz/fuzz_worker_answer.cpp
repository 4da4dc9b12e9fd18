// Answers from the worker child are not trusted: the checks the parent runs
// before it touches an answer must hold for any octets. The first octet
// picks the kind of answer; the rest is the answer payload.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quor/globals.h"
#include "quor/ntp_intres.h"
#include "quor/ntp_worker.h"

// What a program that links the worker defines besides the globals.
void intres_timeout_req(unsigned int /*seconds*/) {}
void kill_asyncio(int /*startfd*/) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // An exact-size copy, so any read past the answer is caught.
    const std::vector<uint8_t> resp(data + 1, data + size);
    if (data[0] & 1) {
        (void)gai_resp_is_sound({}, resp);
        return 0;
    }
    std::vector<uint8_t> req(sizeof(gni_req), 0);
    const uint32_t octets = sizeof(gni_req);
    const uint32_t room = 64;
    std::memcpy(req.data(), &octets, sizeof octets);
    std::memcpy(req.data() + offsetof(gni_req, hostoctets), &room, sizeof room);
    std::memcpy(req.data() + offsetof(gni_req, servoctets), &room, sizeof room);
    (void)gni_resp_is_sound(req, resp);
    return 0;
}
