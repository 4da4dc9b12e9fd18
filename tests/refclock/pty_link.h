// The pty a player offers a driver: a master it writes the device's side
// on, and a slave kept open (so that the line stays up between the
// driver's opens) and raw without echo until the driver sets it up, so
// that nothing sent comes back as if the driver had written it. And the
// device link the driver opens, replaced in one step.
#pragma once

#include <string>

namespace rckit {

struct raw_pty {
    int master = -1;
    int slave = -1;
    std::string slave_path;
};
// False, errno set, when no pty can be had (nothing is left open).
bool open_raw_pty(raw_pty* pty);
// LINK names target, replaced in one step so that a driver opening it
// never finds it missing; false (errno set) when that fails.
bool replace_link(const std::string& link, const std::string& target);

} // namespace rckit
