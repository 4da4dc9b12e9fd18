// Numeric network addresses with an optional port, as found in
// configuration text and management requests.
#include <quor/textconv.h>

#include <quor/ntp_packet.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netdb.h>

#include <isc/assertions.h>

namespace {

constexpr std::size_t max_text = 80; // longer text is refused

struct AddrPort {
    std::string_view addr;
    std::optional<std::string_view> port; // absent: the default port
};

// "[addr]", "[addr]:port" (also without the ']'), "a.b.c.d:port", or an
// address alone. Anything after a ']' other than ":port" is refused.
std::optional<AddrPort> split_addr_port(std::string_view text) {
    AddrPort out;
    if (!text.empty() && text.front() == '[') {
        text.remove_prefix(1);
        std::size_t close = text.find(']');
        out.addr = text.substr(0, close);
        if (close == std::string_view::npos) {
            return out;
        }
        std::string_view rest = text.substr(close + 1);
        if (rest.empty() || rest == ":") {
            return out;
        }
        if (rest.front() != ':') {
            return std::nullopt;
        }
        out.port = rest.substr(1);
        return out;
    }
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        out.addr = text.substr(0, colon);
        if (colon + 1 < text.size()) {
            out.port = text.substr(colon + 1);
        }
        return out;
    }
    out.addr = text; // no colon, or an IPv6 address without port
    return out;
}

// A decimal port 0 .. 65535, digits only.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// Numeric lookup only: no name is ever resolved. Plain dotted quads and
// IPv6 addresses without a scope take the direct conversion, which costs a
// small part of a resolver call (MRU lists bring thousands of addresses);
// the resolver reads the other forms (short IPv4 forms, scopes).
bool numeric_address(const std::string& host, sockaddr_u* out) {
    sockaddr_u direct{};
    if (inet_pton(AF_INET, host.c_str(), &direct.sa4.sin_addr) == 1) {
        direct.sa4.sin_family = AF_INET;
        *out = direct;
        return true;
    }
    if (host.find('%') == std::string::npos &&
        inet_pton(AF_INET6, host.c_str(), &direct.sa6.sin6_addr) == 1) {
        direct.sa6.sin6_family = AF_INET6;
        *out = direct;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    bool fits = res->ai_addrlen <= sizeof(*out);
    if (fits) {
        std::memset(out, 0, sizeof(*out));
        std::memcpy(out, res->ai_addr, res->ai_addrlen);
    }
    freeaddrinfo(res);
    return fits;
}

} // namespace

int decodenetnum(const char* num, sockaddr_u* netnum) {
    REQUIRE(num != nullptr);
    std::string_view text(num, strnlen(num, max_text));
    if (text.size() >= max_text) {
        return 0;
    }
    std::optional<AddrPort> parts = split_addr_port(text);
    if (!parts || parts->addr.empty() || parts->addr.find('\0') != std::string_view::npos) {
        return 0;
    }
    uint16_t port = NTP_PORT;
    if (parts->port) {
        std::optional<uint16_t> given = parse_port(*parts->port);
        if (!given) {
            return 0;
        }
        port = *given;
    }
    sockaddr_u addr;
    if (!numeric_address(std::string(parts->addr), &addr)) {
        return 0;
    }
    addr.sa4.sin_port = htons(port); // same place in both records
    std::memcpy(netnum, &addr, sizeof(addr));
    return 1;
}
