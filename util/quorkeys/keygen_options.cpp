// The rules of the command line's values; see keygen_options.h.
#include "keygen_options.h"

#include "keygen_state.h"

namespace quorkeys {

subject_name split_subject_name(std::string_view text, std::string_view system_host) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return {std::string(text), std::nullopt};
    subject_name s{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
    if (at == 0) s.hostname = system_host;
    return s;
}

std::string make_certname(std::string_view hostname, bool group_given, std::string_view groupname) {
    std::string name(hostname);
    if (group_given) name.append("@").append(groupname);
    return name;
}

std::optional<std::string> check_sign_key_request(std::string_view type, int modulus) {
    // OpenSSL makes DSA parameters below this size but no keys from them.
    if (type == "DSA" && modulus < DSA_MIN_MODULUS)
        return "DSA sign keys need a modulus of at least " + std::to_string(DSA_MIN_MODULUS) +
               " bits (-m " + std::to_string(DSA_MIN_MODULUS) + "); " + std::to_string(modulus) +
               " is too small";
    return std::nullopt;
}

std::optional<std::string> check_mv_request(int nkeys, int modulus2) {
    // The count indexes the fixed key table and divides the modulus among
    // the primes; tiny primes would collide without end.
    if (nkeys < 1 || nkeys > MV_MAX_KEYS)
        return "MV keys for " + std::to_string(nkeys) + " clients: the count must be 1 to " +
               std::to_string(MV_MAX_KEYS);
    if (modulus2 / nkeys < MV_MIN_PRIME_BITS)
        return "MV keys for " + std::to_string(nkeys) +
               " clients need an identity modulus of at least " +
               std::to_string(nkeys * MV_MIN_PRIME_BITS) + " bits (-b); " +
               std::to_string(modulus2) + " gives primes of " + std::to_string(modulus2 / nkeys) +
               " bits, fewer than " + std::to_string(MV_MIN_PRIME_BITS);
    return std::nullopt;
}

} // namespace quorkeys
