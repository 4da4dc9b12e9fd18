// The rules the command line's values follow once the option library has
// parsed them: host and group names, the certificate's common name, and
// the requests refused before anything is generated.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorkeys {

// "host@group": the host before the first at sign (the system's host name
// when the at sign comes first), the group after it; no at sign: a host
// name alone.
struct subject_name {
    std::string hostname;
    std::optional<std::string> groupname;
};
subject_name split_subject_name(std::string_view text, std::string_view system_host);

// The host name when no group was given, else "host@group" (also when the
// group equals the host).
std::string make_certname(std::string_view hostname, bool group_given, std::string_view groupname);

// A message when the request cannot be met, before any key is generated.
std::optional<std::string> check_sign_key_request(std::string_view type, int modulus);
std::optional<std::string> check_mv_request(int nkeys, int modulus2);

} // namespace quorkeys
