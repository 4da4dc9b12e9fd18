// The Oncore status file: the last message of every type the receiver sent,
// mapped shared so that the almanac and the position outlive a restart and
// other programs can read the receiver's state. A file found at start is
// outside input: only one of exactly the expected size is read, and every
// walk over its slots stays inside it whatever a slot length says.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "quor/clock_iface.h"
#include "refclock/oncore/oncore.h"

namespace {

constexpr std::size_t CB_SLOTS = 35;    // slot 0 the last page, 1 to 34 one per page
constexpr std::size_t POSN_SLOTS = 4;   // slot 0 the last message, 1 to 3 by fix mode
constexpr std::size_t CB_SLOT_LEN = 36; // header and the 33-octet page
constexpr std::size_t HEADER = 3;       // length (2 octets), count

std::size_t slots_of(std::string_view id) {
    if (id == "Cb") return CB_SLOTS;
    if (id == "Ba" || id == "Ea" || id == "Ha") return POSN_SLOTS;
    return 1;
}

std::size_t row_of(std::string_view id) {
    return static_cast<std::size_t>(oncore_find_message(id) - oncore_messages);
}

std::size_t slot_length(const uint8_t* slot) {
    return std::size_t{slot[0]} << 8 | slot[1];
}

bool begins(const uint8_t* content, const char (&id)[3]) {
    return content[0] == '@' && content[1] == '@' && content[2] == id[0] && content[3] == id[1];
}

// Walks the slots of an image from position 1, each slot's length giving
// the next; ends at a length of 0 or one that would cross the end.
template <typename F> void walk(const uint8_t* map, F&& each) {
    std::size_t pos = 1;
    while (pos + HEADER <= ONCORE_STATUS_SIZE) {
        const std::size_t n = slot_length(map + pos);
        if (n == 0 || n > ONCORE_STATUS_SIZE - pos - HEADER) return;
        each(map + pos + HEADER, n);
        pos += HEADER + n;
    }
}

// One message into the slot at pos: count + 1, the n octets behind it.
void write_slot(oncore_unit* up, std::size_t pos, const uint8_t* msg, std::size_t n) {
    if (pos == 0 || pos + HEADER + n > ONCORE_STATUS_SIZE) return;
    uint8_t* slot = up->status_map + pos;
    ++slot[2];
    std::memcpy(slot + HEADER, msg, n);
}

// The old file's content when it is a regular file of exactly the size;
// false (no old content) otherwise. Never blocks, never follows a link.
bool read_old(oncore_unit* up, std::span<uint8_t, ONCORE_STATUS_SIZE> old) {
    const int fd = open(up->status_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        oncore_log(up, LOG_WARNING, "ONCORE: Can't open SHMEM file");
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size == static_cast<off_t>(ONCORE_STATUS_SIZE);
    std::size_t got = 0;
    while (ok && got < old.size()) {
        const ssize_t r = pread(fd, old.data() + got, old.size() - got, static_cast<off_t>(got));
        if (r <= 0)
            ok = false;
        else
            got += static_cast<std::size_t>(r);
    }
    close(fd);
    return ok;
}

// The new file, opened for reading and writing: never through a link,
// never anything but a regular file of this user with one name (a device
// would be truncated and mapped, a FIFO would block), never world-writable.
int open_new(oncore_unit* up) {
    const int fd = open(up->status_path,
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink > 1 ||
        fchmod(fd, 0644) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, std::span<const uint8_t> image) {
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t w =
            pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

void send_raw(oncore_unit* up, const uint8_t* msg, std::size_t n) {
    if (up->serial_fd < 0) return;
    // One write per page, as for a command; a lost page shows as a
    // receiver still without almanac.
    [[maybe_unused]] const ssize_t w = write(up->serial_fd, msg, n);
}

template <std::size_t N>
void send_octets(oncore_unit* up, const uint8_t (&tmpl)[N], std::initializer_list<uint8_t> octets) {
    uint8_t cmd[N];
    std::memcpy(cmd, tmpl, N);
    std::size_t at = 2;
    for (uint8_t o : octets)
        if (at < N) cmd[at++] = o;
    oncore_sendmsg(up, cmd);
}

// The receiver's clock from the system clock, in whole UTC seconds.
void send_time(oncore_unit* up) {
    const time_t now = clock_time();
    tm t{};
    if (now == -1 || gmtime_r(&now, &t) == nullptr) return;
    const auto mon = static_cast<uint8_t>(t.tm_mon + 1), day = static_cast<uint8_t>(t.tm_mday);
    const int year = t.tm_year + 1900;
    const auto yhi = static_cast<uint8_t>(year >> 8), ylo = static_cast<uint8_t>(year);
    const auto h = static_cast<uint8_t>(t.tm_hour), m = static_cast<uint8_t>(t.tm_min),
               s = static_cast<uint8_t>(t.tm_sec);
    if (up->channels == 12) {
        send_octets(up, oncore_cmd_Gb, {mon, day, yhi, ylo, h, m, s, 0, 0, 0});
    } else {
        oncore_sendmsg(up, oncore_cmd_Ab);
        send_octets(up, oncore_cmd_Ac, {mon, day, yhi, ylo});
        send_octets(up, oncore_cmd_Aa, {h, m, s});
    }
}

} // namespace

std::size_t oncore_status_layout(std::span<uint8_t, ONCORE_STATUS_SIZE> image, unsigned* slot) {
    std::memset(image.data(), 0, image.size());
    std::size_t pos = 1;
    for (std::size_t r = 0; oncore_messages[r].id[0] != '\0'; ++r) {
        const oncore_message& m = oncore_messages[r];
        if (slot != nullptr) slot[r] = static_cast<unsigned>(pos);
        for (std::size_t k = slots_of({m.id, 2}); k > 0; --k) {
            image[pos] = static_cast<uint8_t>(m.length >> 8);
            image[pos + 1] = static_cast<uint8_t>(m.length);
            image[pos + 3] = image[pos + 4] = '@';
            image[pos + 5] = static_cast<uint8_t>(m.id[0]);
            image[pos + 6] = static_cast<uint8_t>(m.id[1]);
            pos += HEADER + m.length;
        }
    }
    return pos + 2; // two zero octets: a slot length of 0 ends the file
}

int oncore_status_carry(std::span<uint8_t, ONCORE_STATUS_SIZE> image,
                        std::span<const uint8_t> old) {
    if (old.size() != ONCORE_STATUS_SIZE) return 0;
    int carried = 0;
    std::size_t pos = 1;
    while (pos + HEADER <= ONCORE_STATUS_SIZE) {
        const std::size_t n = slot_length(&image[pos]);
        if (n < 4 || n > ONCORE_STATUS_SIZE - pos - HEADER) break;
        if (slot_length(&old[pos]) != n ||
            std::memcmp(&image[pos + HEADER], &old[pos + HEADER], 4) != 0)
            break;
        std::memcpy(&image[pos + HEADER], &old[pos + HEADER], n);
        ++carried;
        pos += HEADER + n;
    }
    return carried;
}

int oncore_almanac_slot(int subframe, int page) {
    if (subframe == 5 && page >= 1 && page <= 25) return page;
    if (subframe == 4 && page >= 0 && page <= 5) return page + 24;
    if (subframe == 4 && page >= 6 && page <= 10) return page + 23;
    if (subframe == 4 && page == 25) return 34;
    return 0;
}

void oncore_init_shmem(oncore_unit* up) {
    if (up->status_path[0] == '\0') {
        // No name configured: nothing is opened, both failures are said.
        oncore_log(up, LOG_WARNING, "ONCORE: Can't open SHMEM file");
        oncore_log(up, LOG_WARNING, "ONCORE: Can't open shmem");
        return;
    }
    std::array<uint8_t, ONCORE_STATUS_SIZE> old{};
    const bool have_old = read_old(up, old);

    const int fd = open_new(up);
    if (fd < 0) {
        oncore_log(up, LOG_WARNING, "ONCORE: Can't open shmem");
        return;
    }
    std::array<uint8_t, ONCORE_STATUS_SIZE> image{};
    const std::size_t size = oncore_status_layout(image, up->status_slot);
    up->status_cb_pos = up->status_slot[row_of("Cb")];
    up->status_ba_pos = up->status_slot[row_of("Ba")];
    up->status_ea_pos = up->status_slot[row_of("Ea")];
    up->status_ha_pos = up->status_slot[row_of("Ha")];
    if (have_old) oncore_status_carry(image, old);

    if (size != ONCORE_STATUS_SIZE || !write_all(fd, image)) {
        oncore_log(up, LOG_ERR, "ONCORE: error writing shmem");
        close(fd);
        return;
    }
    void* map = mmap(nullptr, ONCORE_STATUS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return;
    }
    up->status_fd = fd;
    up->status_map = static_cast<uint8_t*>(map);
    oncore_log_f(up, LOG_NOTICE, "SHMEM (size = %ld) is CONFIGURED and available as %s",
                 static_cast<long>(ONCORE_STATUS_SIZE), up->status_path);
}

void oncore_close_shmem(oncore_unit* up) {
    if (up->status_map != nullptr) munmap(up->status_map, ONCORE_STATUS_SIZE);
    if (up->status_fd > 0) close(up->status_fd);
    up->status_map = nullptr;
    up->status_fd = 0;
}

void oncore_status_store(oncore_unit* up, std::size_t row, const uint8_t* msg, std::size_t n) {
    if (up->status_map == nullptr || row >= ONCORE_MSG_ROWS) return;
    write_slot(up, up->status_slot[row], msg, n);
}

void oncore_status_fix_slot(oncore_unit* up, const uint8_t* msg, std::size_t n) {
    if (up->status_map == nullptr) return;
    if (up->state != ONCORE_ALMANAC && up->state != ONCORE_RUN) return;
    if (up->fix_mode < 1 || up->fix_mode > 3) return;
    unsigned group;
    switch (up->channels) {
    case 6:
        group = up->status_ba_pos;
        break;
    case 8:
        group = up->status_ea_pos;
        break;
    case 12:
        group = up->status_ha_pos;
        break;
    default:
        return;
    }
    if (group == 0) return;
    write_slot(up, group + static_cast<std::size_t>(up->fix_mode) * (n + HEADER), msg, n);
}

void oncore_msg_Cb(oncore_unit* up, const uint8_t* msg, std::size_t len) {
    if (up->status_map == nullptr) return;
    const int i = oncore_almanac_slot(msg[4], msg[5]);
    if (i == 0) {
        oncore_log(up, LOG_NOTICE, "Cb: Response is NO ALMANAC");
        return;
    }
    if (up->status_cb_pos == 0) return;
    write_slot(up, up->status_cb_pos + CB_SLOT_LEN * static_cast<std::size_t>(i), msg, len + 3);
}

void oncore_load_almanac(oncore_unit* up) {
    if (up->status_map == nullptr) return;
    const uint8_t* map = up->status_map;
    walk(map, [up](const uint8_t* c, std::size_t n) {
        if (n == 33 && begins(c, "Cb") && oncore_checksum_ok({c, n}) && (c[4] == 4 || c[4] == 5))
            send_raw(up, c, n);
    });

    if (!up->position_known) {
        oncore_log(up, LOG_NOTICE, "Loading Posn from SHMEM");
        const char* id = up->channels == 6 ? "Ba" : up->channels == 8 ? "Ea" : "Ha";
        const std::size_t want = up->channels == 6 ? 68 : up->channels == 8 ? 76 : 154;
        const bool known_count = up->channels == 6 || up->channels == 8 || up->channels == 12;
        walk(map, [&](const uint8_t* c, std::size_t n) {
            if (!known_count || n != want || c[2] != id[0] || c[3] != id[1] || c[0] != '@' ||
                c[1] != '@' || !oncore_checksum_ok({c, n}))
                return;
            up->position_known = 1;
            const int32_t lat = oncore_s32(c + 15), lon = oncore_s32(c + 19),
                          ht = oncore_s32(c + 23);
            if (lat == 0 && lon == 0 && ht == 0) return; // a slot never written
            up->lat_mas = lat;
            up->lon_mas = lon;
            up->height_cm = ht;
        });
    }
    oncore_set_posn(up);
    send_time(up);
    oncore_log(up, LOG_INFO, "Setting Posn and Time after Loading Almanac");
}
