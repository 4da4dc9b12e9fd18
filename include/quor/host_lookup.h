// Host names as the query programs look them up, for the NTP service.
#pragma once

#include <netdb.h>

#include <string>

#include "quor/sockaddr.h"

// The host a query program talks to, in the family asked for: a numeric
// address first; else a name, with its canonical name, in the families the
// system has configured, or without that restriction where the resolver
// refuses the flag. getaddrinfo's result code; *res is freed with
// freeaddrinfo.
int lookup_query_host(const char* name, int family, addrinfo** res);

// An address given as a command argument: numeric (text under 80
// characters) or a name of any configured family, the first address found.
// True with *num set, and *canon set to the canonical name (empty when the
// resolver gave none) when canon is given.
bool lookup_address_arg(const char* text, sockaddr_u* num, std::string* canon = nullptr);
