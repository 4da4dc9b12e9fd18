// A private /dev for clock tests inside the sandbox: a tmpfs with null,
// urandom and tty bound from the real /dev, a fresh pty instance on
// /dev/pts with /dev/ptmx linked to it, and room for the device links and
// files a test makes (/dev/gps0, /dev/pps0 ...). On request also an empty
// private /etc/ntp and /var/spool/lock, over a private layer of their
// parent folders, so that nothing reaches the host's files, and a private
// layer over /tmp: what is there stays readable (a build tree under /tmp),
// what is made or changed there never reaches the host or another run.
#pragma once

#include <string>

namespace rckit {

struct devns_options {
    bool etc_ntp = false;
    bool spool_lock = false;
    bool tmp = false;
};

// Moves this process into a mount namespace of its own and sets it up;
// false, with the reason in *why, when that cannot be done (outside the
// sandbox it refuses).
bool enter_devns(const devns_options& opts, std::string* why);

} // namespace rckit
