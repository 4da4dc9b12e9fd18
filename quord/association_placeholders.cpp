// Stands in for the associations until they exist: no association is ever
// made. The definitions are weak so that the owner's own take over.
#include "placeholders.h"

[[gnu::weak]] peer *peer_config(const sockaddr_u * /*srcadr*/, const char * /*hostname*/,
                                interface * /*dstadr*/, uint8_t /*hmode*/, uint8_t /*version*/,
                                uint8_t /*minpoll*/, uint8_t /*maxpoll*/, uint32_t /*flags*/,
                                uint32_t /*ttl*/, uint32_t /*key*/, const char * /*group*/)
{
    return nullptr;
}
[[gnu::weak]] void unpeer(peer * /*p*/) {}
[[gnu::weak]] peer *findexistingpeer(const sockaddr_u * /*addr*/, const char * /*hostname*/,
                                     peer * /*start*/, int /*mode*/, uint8_t /*cast_flags*/)
{
    return nullptr;
}
[[gnu::weak]] peer *findpeerbyassoc(associd_t /*assoc*/)
{
    return nullptr;
}
[[gnu::weak]] void peer_clear(peer * /*p*/, const char * /*ident*/) {}
[[gnu::weak]] void peer_all_reset() {}
[[gnu::weak]] void peer_clr_stats() {}
