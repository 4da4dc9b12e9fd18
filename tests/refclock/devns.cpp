// The private /dev of the clock tests.
#include "devns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rckit {

namespace {

bool fail(std::string* why, const std::string& what) {
    if (why != nullptr) *why = what + ": " + std::strerror(errno);
    return false;
}

// Binds the real device NAME (reached through the old /dev held open as
// old_dev) onto a node of the same name in the new /dev.
bool bind_device(int old_dev, const char* name, std::string* why) {
    const std::string target = std::string("/dev/") + name;
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail(why, "create " + target);
    close(fd);
    const std::string source = "/proc/self/fd/" + std::to_string(old_dev) + "/" + name;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return fail(why, "bind " + target);
    return true;
}

// A private writable layer over the folder PATH: what is there stays
// readable, what is made or changed goes to the layer's upper half in the
// new /dev and vanishes with the namespace.
bool private_layer(const std::string& path, const std::string& tag, std::string* why) {
    const std::string layer = "/dev/.devns/" + tag;
    for (const std::string& d : {layer, layer + "/up", layer + "/work"})
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return fail(why, "mkdir " + d);
    const std::string data =
        "lowerdir=" + path + ",upperdir=" + layer + "/up,workdir=" + layer + "/work";
    if (mount("overlay", path.c_str(), "overlay", 0, data.c_str()) != 0)
        return fail(why, "overlay on " + path);
    return true;
}

// An empty private folder at PATH: the parent gets a private layer, PATH
// is made there if missing, and a tmpfs over it hides anything the host
// has in it.
bool private_folder(const std::string& path, const std::string& tag, std::string* why) {
    const std::string parent = path.substr(0, path.rfind('/'));
    if (!private_layer(parent, tag, why)) return false;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return fail(why, "mkdir " + path);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=755") != 0)
        return fail(why, "tmpfs on " + path);
    return true;
}

} // namespace

bool enter_devns(const devns_options& opts, std::string* why) {
    const char* sandboxed = std::getenv("QUOR_SANDBOXED");
    if (sandboxed == nullptr || std::strcmp(sandboxed, "1") != 0) {
        errno = EPERM;
        return fail(why, "devns runs only inside the sandbox (tools/sandbox)");
    }
    if (unshare(CLONE_NEWNS) != 0) return fail(why, "unshare");
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, "private mounts");
    const int old_dev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old_dev < 0) return fail(why, "open /dev");
    bool ok =
        mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") == 0 || fail(why, "tmpfs on /dev");
    for (const char* name : {"null", "urandom", "tty"})
        ok = ok && bind_device(old_dev, name, why);
    close(old_dev);
    ok = ok && (mkdir("/dev/pts", 0755) == 0 || fail(why, "mkdir /dev/pts"));
    ok = ok && (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                      "newinstance,ptmxmode=0666,mode=620") == 0 ||
                fail(why, "devpts on /dev/pts"));
    ok = ok && (symlink("pts/ptmx", "/dev/ptmx") == 0 || fail(why, "link /dev/ptmx"));
    // What shells and programs reach through /dev besides the devices.
    constexpr const char* links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                        {"/proc/self/fd/0", "/dev/stdin"},
                                        {"/proc/self/fd/1", "/dev/stdout"},
                                        {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& l : links)
        ok = ok && (symlink(l[0], l[1]) == 0 || fail(why, std::string("link ") + l[1]));
    if (ok && (opts.etc_ntp || opts.spool_lock || opts.tmp))
        ok = mkdir("/dev/.devns", 0700) == 0 || fail(why, "mkdir /dev/.devns");
    if (ok && opts.etc_ntp) ok = private_folder("/etc/ntp", "etc", why);
    if (ok && opts.spool_lock) ok = private_folder("/var/spool/lock", "spool", why);
    if (ok && opts.tmp) ok = private_layer("/tmp", "tmp", why);
    return ok;
}

} // namespace rckit
