/*
 * Opens a raw pty pair and swaps the symbolic link that leads to it; callers print errno when
 * either fails.
 */
#include "pty_link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace rckit {

bool open_raw_pty(raw_pty* pty) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[64];
    if (master < 0) return false;
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        // close() may overwrite errno, which callers report.
        const int e = errno;
        close(master);
        errno = e;
        return false;
    }
    pty->master = master;
    pty->slave_path = name;
    // Failure here is not fatal: slave stays -1 and the result is still true.
    pty->slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (pty->slave >= 0 && tcgetattr(pty->slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(pty->slave, TCSANOW, &t);
    }
    return true;
}

bool replace_link(const std::string& link, const std::string& target) {
    const std::string tmp = link + ".new";
    // A leftover from an interrupted run would make symlink() fail with EEXIST.
    unlink(tmp.c_str());
    return symlink(target.c_str(), tmp.c_str()) == 0 && rename(tmp.c_str(), link.c_str()) == 0;
}

} // namespace rckit
