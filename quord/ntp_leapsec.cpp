// The leap-second table, its file reader and its queries.

#include "ntp_leapsec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "quor/msyslog.h"
#include "quor/ntp_calendar.h"

namespace {

// Larger than real times, so t < frame_start holds and the next query computes the frame. In
// due_time and sched_time it means that nothing is coming, because the query time stays below it.
constexpr uint64_t NO_FRAME = ~uint64_t(0);

// An empty table with its frame marked uncomputed; constant so the module
// state needs no constructor.
constexpr leap_table empty_table() {
    leap_table t{};
    t.due_time = t.trans_time = t.sched_time = t.frame_start = NO_FRAME;
    return t;
}

leap_table _ltab[2] = {empty_table(), empty_table()};
// Null stands for _ltab[0] (see current), so queries work before a table has been chosen.
leap_table* _lptr = nullptr;
int _electric = 0;

// ---- 64-bit time helpers ----------------------------------------------------

uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

uint64_t unfold(uint32_t ntp, const time_t* pivot) {
    return static_cast<uint64_t>(ntpcal_ntp_to_ntp(ntp, pivot));
}

// x in [lo, hi) on the 32-bit circle.
bool betweenu32(uint32_t lo, uint32_t x, uint32_t hi) {
    if (lo <= hi) return lo <= x && x < hi;
    // The range runs across the wrap. With lo 4294967290 and hi 4, x = 4294967295 passes the first
    // test, x = 2 the second, and x = 100 neither.
    return x >= lo || x < hi;
}

ntpcal_date ntpcal_ntp64_to_date(uint64_t ntp) {
    ntpcal_date jd{};
    const ntpcal_split ds = ntpcal_daysplit(static_cast<vint64>(ntp));
    // The split counts days from the start of the NTP era; adding DAY_NTP_STARTS turns them into
    // the calendar's own day numbers. ntpcal_date_to_ntp64 takes the same constant off again.
    ntpcal_rd_to_date(&jd, ds.hi + DAY_NTP_STARTS);
    ntpcal_daysec_to_date(&jd, ds.lo);
    return jd;
}

uint64_t ntpcal_date_to_ntp64(const ntpcal_date& jd) {
    const vint64 days = ntpcal_date_to_rd(&jd) - DAY_NTP_STARTS;
    return static_cast<uint64_t>(days * SECSPERDAY + ntpcal_date_to_daysec(&jd));
}

// 00:00:00 on day 1 of the month that starts `months` after jd's month.
uint64_t month_start(ntpcal_date jd, int months) {
    // Months count from 0 here so that division carries the year. January with months = -1 gives m
    // = -1, then 11 in the year before: December. December with months = 1 gives m = 12: January
    // of the next year.
    int m = jd.month - 1 + months;
    int y = jd.year;
    while (m < 0) {
        m += 12;
        --y;
    }
    y += m / 12;
    ntpcal_date ms{};
    ms.year = static_cast<uint16_t>(y);
    ms.month = static_cast<uint8_t>(m % 12 + 1);
    ms.monthday = 1;
    return ntpcal_date_to_ntp64(ms);
}

// ---- table changes ------------------------------------------------------------

leap_table* current() {
    return _lptr != nullptr ? _lptr : &_ltab[0];
}

// Must follow a change of the entries or of electric mode: the cached frame was derived from the
// old values, and the next query then rebuilds it through reload_limits.
void reset_times(leap_table* pt) {
    pt->due_time = pt->trans_time = pt->sched_time = pt->frame_start = NO_FRAME;
}

void add_range(leap_table* pt, const leap_entry& pi) {
    // A full table drops its oldest entry. That entry's offset becomes base_tai, so times before
    // the oldest remaining transition still get the offset that was valid just ahead of it.
    if (pt->count >= MAX_HIST) {
        pt->count = MAX_HIST - 1;
        pt->base_tai = pt->entries[MAX_HIST - 1].tai_offset;
    }
    // count is at most MAX_HIST - 1 here, so the shift stays inside the array. Source and target
    // overlap, which memmove allows and memcpy does not.
    std::memmove(&pt->entries[1], &pt->entries[0], pt->count * sizeof(leap_entry));
    pt->entries[0] = pi;
    pt->count++;
    reset_times(pt);
}

// Adds a transition at a given time. The offset is narrowed to 16 bits without a check, so callers
// test its range first, as read_transition and leapsec_add_fix do.
int leapsec_raw(leap_table* pt, uint64_t ttime, int taiof, int dynamic) {
    // Accepting just times later than the newest entry keeps the array strictly newest first,
    // which the search in reload_limits depends on. It also refuses duplicates.
    if (pt->count > 0 && ttime <= pt->entries[0].trans_time) {
        errno = ERANGE;
        return 0;
    }
    const ntpcal_date fts = ntpcal_ntp64_to_date(ttime);
    if (fts.monthday != 1 || fts.hour != 0 || fts.minute != 0 || fts.second != 0) {
        errno = EINVAL;
        return 0;
    }
    leap_entry e{};
    e.trans_time = ttime;
    // The span is the length of the month before the transition. For 1 January that is December,
    // 31 * 86400 = 2678400 seconds. Unsigned subtraction gives the right difference even if the
    // low halves wrap between the two times.
    e.sched_span = low32(ttime) - low32(month_start(fts, -1));
    e.tai_offset = static_cast<int16_t>(taiof);
    e.dynamic = dynamic != 0;
    add_range(pt, e);
    return 1;
}

// Turns a vote into an entry at the next month start. Votes count just when the table has expired
// and its newest transition has passed, so they cannot override a valid file or schedule a second
// entry for the same month end.
int leapsec_add(leap_table* pt, uint64_t now64, int insert) {
    if (now64 < pt->expires || (pt->count > 0 && now64 <= pt->entries[0].trans_time)) {
        errno = ERANGE;
        return 0;
    }
    const ntpcal_date fts = ntpcal_ntp64_to_date(now64);
    // The first hour of a month is refused, so a vote that lingers after a transition cannot
    // schedule another one a month later.
    if (fts.monthday == 1 && fts.hour == 0) {
        errno = EINVAL;
        return 0;
    }
    const uint64_t this_month = month_start(fts, 0);
    const uint64_t next_month = month_start(fts, 1);
    // The new offset builds on the newest entry, or on base_tai when there is none: from 37, an
    // insertion gives 38 and a deletion 36. The sum is an int, so the range test sees the value
    // before it is narrowed.
    const int base = pt->count > 0 ? pt->entries[0].tai_offset : pt->base_tai;
    const int taiof = base + (insert ? 1 : -1);
    if (taiof < INT16_MIN || taiof > INT16_MAX) {
        errno = ERANGE;
        return 0;
    }
    leap_entry e{};
    e.trans_time = next_month;
    // With the current month as span, sched_time becomes the start of this month, so the new entry
    // counts as scheduled from the next query on.
    e.sched_span = low32(next_month - this_month);
    e.tai_offset = static_cast<int16_t>(taiof);
    e.dynamic = 1;
    add_range(pt, e);
    return 1;
}

// The frame around t: the last transition passed and the coming one.
void reload_limits(leap_table* pt, uint64_t t) {
    // Entries are newest first, so idx ends up as the number of transitions still ahead of t.
    // entries[idx] is then the last one passed and entries[idx - 1] the nearest to come.
    int idx = 0;
    while (idx < pt->count && pt->entries[idx].trans_time > t)
        ++idx;
    if (idx < pt->count) {
        pt->frame_start = pt->entries[idx].trans_time;
        pt->this_tai = pt->entries[idx].tai_offset;
    } else {
        // No stored transition has passed yet: the frame reaches back to 0 and uses the offset
        // from before the oldest entry.
        pt->frame_start = 0;
        pt->this_tai = pt->base_tai;
    }
    if (idx > 0) {
        const leap_entry& next = pt->entries[idx - 1];
        pt->next_tai = next.tai_offset;
        pt->next_dynamic = next.dynamic;
        pt->trans_time = next.trans_time;
        pt->due_time = pt->trans_time;
        // Outside electric mode the step is made when the clock must be set to trans_time. For an
        // insertion at T that is T + 1, stepped back by 1; for a deletion it is T - 1, stepped
        // forward by 1. In electric mode the due time is T itself and no step results.
        if (!_electric) pt->due_time += static_cast<int64_t>(pt->next_tai - pt->this_tai);
        pt->sched_time = pt->trans_time - next.sched_span;
    } else {
        // Nothing lies ahead, so later queries in this frame neither fire nor report a schedule.
        pt->trans_time = pt->due_time = pt->sched_time = NO_FRAME;
        pt->next_tai = pt->this_tai;
        pt->next_dynamic = 0;
    }
}

// ---- file reading ---------------------------------------------------------------

// One line of the file: the first LEAP_LINE_MAX characters, and what was
// cut off after them.
struct leap_line {
    std::array<char, LEAP_LINE_MAX> buf{};
    size_t len = 0;
    bool cut = false;
    int first_dropped = 0;
    std::string_view text() const { return {buf.data(), len}; }
};

bool is_ws(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool get_line(leapsec_reader func, void* farg, leap_line& line) {
    line = leap_line{};
    // The first character decides between end of input and a line. An empty line still returns
    // true with len 0, and a last line without a newline is delivered too.
    int c = func(farg);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = func(farg)) {
        if (line.len < line.buf.size()) {
            line.buf[line.len++] = static_cast<char>(c);
        } else if (!line.cut) {
            // The rest of the line is read and discarded so that the next call starts on a new
            // line. The first lost character is kept for cut_splits_data.
            line.cut = true;
            line.first_dropped = c;
        }
    }
    return true;
}

size_t skipws(std::string_view s, size_t pos) {
    while (pos < s.size() && is_ws(static_cast<unsigned char>(s[pos])))
        ++pos;
    return pos;
}

// Why a line was refused, with the errno left for the caller.
struct parse_error {
    const char* why;
    int code;
};

constexpr parse_error ERR_NUMBER{"bad number", EILSEQ};
constexpr parse_error ERR_OVERFLOW{"number too large", EILSEQ};
constexpr parse_error ERR_TRAILING{"text after a number", EILSEQ};
constexpr parse_error ERR_NO_OFFSET{"no TAI offset", EILSEQ};
constexpr parse_error ERR_OFFSET_RANGE{"TAI offset out of range", EILSEQ};
constexpr parse_error ERR_TOO_LONG{"line too long", EILSEQ};
constexpr parse_error ERR_HASH_LINE{"bad hash line", EILSEQ};
constexpr parse_error ERR_HASH{"hash does not match the data (damaged file)", EILSEQ};
constexpr parse_error ERR_ORDER{"transitions out of order", ERANGE};
constexpr parse_error ERR_MONTH{"transition not at the start of a month", EINVAL};

// Sign and magnitude are kept apart so that the full unsigned 64-bit range fits; the caller
// applies its own limits.
struct parsed_number {
    uint64_t magnitude;
    bool negative;
};

// Decimal number: optional white space and sign, then digits. Refuses
// values beyond 64 bits instead of wrapping, and (for times) a minus sign.
std::optional<parsed_number> strtouv64(std::string_view s, size_t& pos, bool allow_minus,
                                       parse_error& err) {
    // On success pos is left just behind the last digit, so read_transition can call again for the
    // second number on the line.
    pos = skipws(s, pos);
    parsed_number n{0, false};
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        n.negative = s[pos] == '-';
        ++pos;
    }
    if (n.negative && !allow_minus) {
        err = ERR_NUMBER;
        return std::nullopt;
    }
    const size_t first = pos;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
        const uint64_t digit = static_cast<uint64_t>(s[pos] - '0');
        // Tests before multiplying. With magnitude 1844674407370955161, digit 5 gives exactly
        // UINT64_MAX and passes; digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (n.magnitude > (UINT64_MAX - digit) / 10) {
            err = ERR_OVERFLOW;
            return std::nullopt;
        }
        n.magnitude = n.magnitude * 10 + digit;
    }
    // No digit was found: an empty field, a lone sign or other text.
    if (pos == first) {
        err = ERR_NUMBER;
        return std::nullopt;
    }
    // A number must end at white space, at a comment or at the end of the text, so "37x" is
    // refused instead of being read as 37.
    if (pos < s.size() && s[pos] != '#' && !is_ws(static_cast<unsigned char>(s[pos]))) {
        err = ERR_TRAILING;
        return std::nullopt;
    }
    return n;
}

struct sha1_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct sha1_md_free {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// The data of the file as its publishers hash it: the digits of the update
// and expiry lines and of the transition lines, without white space and
// comments, in file order.
class data_hash {
  public:
    data_hash() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {
        // The tests run left to right, so a failed fetch or allocation is not passed on to the
        // init call. ok_ then stays false and matches reports a mismatch.
        ok_ = md_ && ctx_ && EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1;
    }
    // The line "3692217600 37 # note" adds the characters 369221760037. One failed update clears
    // ok_ for good, so a partial digest is not compared.
    void feed(std::string_view data) {
        for (const char c : data) {
            if (c == '#') break;
            if (!is_ws(static_cast<unsigned char>(c)) && ok_)
                ok_ = EVP_DigestUpdate(ctx_.get(), &c, 1) == 1;
        }
    }
    // False when the digest could not be computed or differs.
    bool matches(const std::array<unsigned char, 20>& expected) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int len = 0;
        // Finishing the digest closes the context, so matches is to be called once, after the last
        // feed.
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != expected.size())
            return false;
        return CRYPTO_memcmp(out.data(), expected.data(), expected.size()) == 0;
    }

  private:
    std::unique_ptr<EVP_MD, sha1_md_free> md_;
    std::unique_ptr<EVP_MD_CTX, sha1_ctx_free> ctx_;
    bool ok_ = false;
};

// "#h" then five words of up to eight hex digits: the SHA-1 of the data.
std::optional<std::array<unsigned char, 20>> parse_hash(std::string_view s) {
    std::array<unsigned char, 20> h{};
    size_t pos = 2;
    for (int word = 0; word < 5; ++word) {
        // start marks the first digit of the word, both for counting the digits and for noticing
        // an empty word.
        const size_t start = pos = skipws(s, pos);
        uint32_t v = 0;
        for (; pos < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos])); ++pos) {
            // A ninth digit would push the first one out of the 32-bit value.
            if (pos - start == 8) return std::nullopt;
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos])));
            // Words with fewer than eight digits are aligned to the right: "a1" becomes 000000a1,
            // so leading zeros may be left out.
            v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (pos == start || (pos < s.size() && !is_ws(static_cast<unsigned char>(s[pos]))))
            return std::nullopt;
        // The highest byte goes first, the order in which the digest is produced.
        for (int b = 0; b < 4; ++b)
            h[word * 4 + b] = static_cast<unsigned char>(v >> (24 - 8 * b));
    }
    // After the fifth word just white space may follow; a sixth word or a comment makes the line
    // invalid.
    if (skipws(s, pos) != s.size()) return std::nullopt;
    return h;
}

// A cut that splits the data of a line (not its comment) would change what
// the line says: refuse it instead of reading a shortened number.
bool cut_splits_data(const leap_line& line, size_t data_start) {
    if (!line.cut) return false;
    const std::string_view s = line.text();
    // A '#' in the kept part means the cut fell inside the comment. The search starts at
    // data_start so that the '#' of a tag does not count.
    if (s.find('#', data_start) != std::string_view::npos) return false;
    const bool last_is_data = s.size() > data_start && !is_ws(static_cast<unsigned char>(s.back()));
    // If the kept part ends in '3' and the first dropped character is '7', a number was split.
    // White space or '#' on either side of the cut means that the last number kept is complete.
    return last_is_data && !is_ws(line.first_dropped) && line.first_dropped != '#';
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_ws(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// What the reader keeps between lines.
struct load_state {
    // limit is the time before which transitions are not stored as entries. have_prev tells a
    // first line from one that follows a transition at time 0. hash_line lets a mismatch, found
    // after the last line, be reported against the line holding the hash.
    leap_table* pt = nullptr;
    uint64_t limit = 0;
    bool have_prev = false;
    uint64_t prev_time = 0;
    data_hash hash;
    std::optional<std::array<unsigned char, 20>> expected_hash;
    unsigned hash_line = 0;
};

// An empty result means success. out is written and the text hashed just after the number has
// parsed; substr leaves the two tag characters out of the hash.
std::optional<parse_error> read_stamp(load_state& st, std::string_view s, uint64_t& out) {
    parse_error err{};
    size_t pos = 2;
    const auto n = strtouv64(s, pos, false, err);
    if (!n) return err;
    out = n->magnitude;
    st.hash.feed(s.substr(2));
    return std::nullopt;
}

std::optional<parse_error> read_transition(load_state& st, std::string_view s) {
    parse_error err{};
    size_t pos = 0;
    const auto when = strtouv64(s, pos, false, err);
    if (!when) return err;
    // Catches a line that ends, or turns into a comment, right behind the time. With a blank
    // before the '#', the next strtouv64 call refuses it as a bad number.
    if (pos == s.size() || s[pos] == '#') return ERR_NO_OFFSET;
    const auto taiof = strtouv64(s, pos, true, err);
    if (!taiof) return err;
    // The limit is 32768 for a negative offset and 32767 otherwise. Checking the magnitude first
    // keeps the conversion to int below from overflowing.
    const uint64_t limit = taiof->negative ? uint64_t(-int64_t(INT16_MIN)) : uint64_t(INT16_MAX);
    if (taiof->magnitude > limit) return ERR_OFFSET_RANGE;
    const int offset =
        taiof->negative ? -static_cast<int>(taiof->magnitude) : static_cast<int>(taiof->magnitude);
    // The calendar counts in signed 64 bits: a larger time would read as
    // one before 1900 and pass as a month start.
    if (when->magnitude > uint64_t(INT64_MAX)) return ERR_OVERFLOW;
    const uint64_t ttime = when->magnitude;

    // Order and month start are checked on every line, stored or not, so a
    // damaged old line cannot pass unnoticed.
    if (st.have_prev && ttime <= st.prev_time) return ERR_ORDER;
    const ntpcal_date d = ntpcal_ntp64_to_date(ttime);
    if (d.monthday != 1 || d.hour != 0 || d.minute != 0 || d.second != 0) return ERR_MONTH;
    st.have_prev = true;
    st.prev_time = ttime;

    leap_table* pt = st.pt;
    // Transitions before the limit leave just their offset in base_tai. As times rise through the
    // file, the last such line wins, which is the offset in force before the first stored entry.
    if (ttime >= st.limit) {
        if (!leapsec_raw(pt, ttime, offset, 0)) return errno == ERANGE ? ERR_ORDER : ERR_MONTH;
    } else {
        pt->base_tai = static_cast<int16_t>(offset);
    }
    // The signature follows each accepted line, including those not stored, so it ends up
    // describing the last transition of the file.
    pt->sig_trans = low32(ttime);
    pt->sig_tai = static_cast<int16_t>(offset);
    st.hash.feed(s);
    return std::nullopt;
}

std::optional<parse_error> read_line(load_state& st, const leap_line& line, unsigned lineno) {
    const std::string_view raw = line.text();
    const bool tagged =
        raw.size() >= 2 && raw[0] == '#' && (raw[1] == '@' || raw[1] == '$' || raw[1] == 'h');
    // A data line has its digit in the first column; an indented number is skipped like a comment.
    const bool data = !raw.empty() && raw[0] >= '0' && raw[0] <= '9';
    if (!tagged && !data) return std::nullopt; // comment or ignored line
    // Must come before trim_right, because the test looks at the last kept character, blank or
    // not.
    if (cut_splits_data(line, tagged ? 2 : 0)) return ERR_TOO_LONG;
    const std::string_view s = trim_right(raw);
    if (data) return read_transition(st, s);
    leap_table* pt = st.pt;
    // Trimming cannot remove the tag, as neither of its characters is white space, so s[1] exists.
    switch (s[1]) {
    case '@': {
        auto err = read_stamp(st, s, pt->expires);
        pt->sig_expire = low32(pt->expires);
        return err;
    }
    case '$':
        return read_stamp(st, s, pt->updated);
    default:
        // If the file has several hash lines, the last one counts.
        st.expected_hash = parse_hash(s);
        st.hash_line = lineno;
        if (!st.expected_hash) return ERR_HASH_LINE;
        return std::nullopt;
    }
}

int parsefail(leap_table* pt, unsigned lineno, const parse_error& err) {
    msyslog(LOG_ERR, "leapsecond file: line %u: %s", lineno, err.why);
    leapsec_clear(pt);
    // Set last, since logging may change errno. The 0 returned is what leapsec_load hands on to
    // its caller.
    errno = err.code;
    return 0;
}

// 0 turns the limit off: each transition is then stored, also when the build date cannot be
// determined.
uint64_t build_limit(int use_build_limit) {
    ntpcal_date build{};
    if (use_build_limit && ntpcal_get_build_date(&build)) return ntpcal_date_to_ntp64(build);
    return 0;
}

} // namespace

// ---- tables -----------------------------------------------------------------------

void init_leapsec() {
    _ltab[0] = empty_table();
    _ltab[1] = empty_table();
    _lptr = nullptr;
    _electric = 0;
}

leap_table* leapsec_get_table(int alternate) {
    leap_table* p1 = current();
    if (!alternate) return p1;
    // Each call with alternate set copies the current table again, so changes made on the spare
    // copy are lost unless leapsec_set_table comes first.
    leap_table* p2 = p1 == &_ltab[0] ? &_ltab[1] : &_ltab[0];
    *p2 = *p1;
    return p2;
}

int leapsec_set_table(leap_table* pt) {
    // A pointer to some other table leaves the current one in place.
    if (pt == &_ltab[0] || pt == &_ltab[1]) _lptr = pt;
    return _lptr == pt;
}

void leapsec_clear(leap_table* pt) {
    *pt = empty_table();
}

int leapsec_load(leap_table* pt, leapsec_reader func, void* farg, int use_build_limit) {
    // Loading starts from an empty table, so nothing of an earlier load or of the copied current
    // table mixes with the new data.
    leapsec_clear(pt);
    load_state st;
    st.pt = pt;
    st.limit = build_limit(use_build_limit);
    leap_line line;
    unsigned lineno = 0;
    while (get_line(func, farg, line)) {
        ++lineno;
        if (const auto err = read_line(st, line, lineno)) return parsefail(pt, lineno, *err);
    }
    // The comparison waits for the end of input because the hash covers data before and after its
    // own line. A file without a hash line is accepted unchecked.
    if (st.expected_hash && !st.hash.matches(*st.expected_hash))
        return parsefail(pt, st.hash_line, ERR_HASH);
    return 1;
}

int leapsec_load_file(FILE* fp, int use_build_limit) {
    if (fp == nullptr) return 0;
    leap_table* pt = leapsec_get_table(1);
    const leapsec_reader reader = [](void* f) { return std::getc(static_cast<FILE*>(f)); };
    // A read error ends the input early: what was read is no whole table.
    return leapsec_load(pt, reader, fp, use_build_limit) && !std::ferror(fp) &&
           leapsec_set_table(pt);
}

// ---- queries ------------------------------------------------------------------------

int leapsec_query(leap_result* qr, uint32_t ntpnow, const time_t* pivot) {
    leap_table* pt = current();
    uint64_t t = unfold(ntpnow, pivot);
    *qr = leap_result{};
    int fired = 0;

    // True when the frame was reset or the clock went back past its start. Nothing fires on this
    // path; the frame is just looked up again.
    if (t < pt->frame_start) {
        reload_limits(pt, t);
    } else if (t >= pt->due_time) {
        // Saved because reload_limits overwrites trans_time.
        const uint64_t last = pt->trans_time;
        // The step is -1 for an insertion, +1 for a deletion and 0 in electric mode. For an
        // insertion at T, the query at T + 1 looks up the frame at T and finds T as the transition
        // just passed.
        int32_t warped = static_cast<int32_t>(low32(pt->trans_time) - low32(pt->due_time));
        reload_limits(pt, t + static_cast<int64_t>(warped));
        // After a jump over several transitions the new frame starts at a later one, so nothing
        // fires and no step is asked for.
        fired = pt->frame_start == last;
        if (fired) {
            // Both forms of the time move, so the rest of the answer describes the clock after the
            // step.
            t += static_cast<int64_t>(warped);
            ntpnow += static_cast<uint32_t>(warped);
        } else {
            warped = 0;
        }
        qr->warped = static_cast<int16_t>(warped);
    }

    qr->tai_offset = pt->this_tai;
    if (t >= pt->sched_time) {
        // Differences and ranges below use 32-bit arithmetic, which stays right when due and
        // ntpnow lie on different sides of an era wrap.
        const uint32_t due = low32(pt->due_time);
        qr->tai_step = static_cast<int16_t>(pt->next_tai - pt->this_tai);
        qr->trans_time = pt->trans_time;
        qr->due_in = due - ntpnow;
        qr->dynamic = pt->next_dynamic;
        if (betweenu32(due - 10, ntpnow, due))
            qr->proximity = LSPROX_ALERT;
        else if (betweenu32(due - SECSPERDAY, ntpnow, due))
            qr->proximity = LSPROX_ANNOUNCE;
        else
            qr->proximity = LSPROX_SCHEDULE;
    }
    return fired;
}

void leapsec_reset_frame() {
    reset_times(current());
}

int leapsec_electric(int on) {
    const int res = _electric;
    if (on < 0) return res;
    _electric = on != 0;
    // due_time depends on the mode, so a change makes the cached frame stale. Setting the same
    // mode again keeps it.
    if (_electric != res) reset_times(current());
    return res;
}

void leapsec_getsig(leap_signature* psig) {
    const leap_table* pt = current();
    psig->expire = pt->sig_expire;
    psig->ttime = pt->sig_trans;
    psig->taiof = pt->sig_tai;
}

int leapsec_expired(uint32_t when, const time_t* pivot) {
    // The expiry second itself counts as expired. A cleared table has expiry 0 and so reads as
    // expired.
    return unfold(when, pivot) >= current()->expires;
}

int32_t leapsec_daystolive(uint32_t when, const time_t* pivot) {
    // Computed on the unsigned distance and held within 32 bits, so an
    // expiry far beyond the time cannot wrap into a negative count.
    const uint64_t expires = current()->expires;
    const uint64_t t = unfold(when, pivot);
    if (expires >= t) {
        // Whole days left: 36 hours give 1, and 0 means less than a day.
        const uint64_t days = (expires - t) / SECSPERDAY;
        return days > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(days);
    }
    // One second past expiry gives (1 + 86399) / 86400 = 1, returned as -1, so 0 is not used for
    // an expired table.
    const uint64_t days = (t - expires + SECSPERDAY - 1) / SECSPERDAY; // rounded down below 0
    return days > uint64_t(INT32_MAX) ? INT32_MIN : -static_cast<int32_t>(days);
}

// ---- additions ------------------------------------------------------------------------

int leapsec_add_fix(int total, uint32_t ttime, uint32_t etime, const time_t* pivot) {
    time_t now_time{};
    if (pivot == nullptr) {
        // Taken once, so both times below are unfolded around the same instant.
        now_time = now();
        pivot = &now_time;
    }
    // The offset arrives from the network: refuse what the table cannot hold.
    if (total < INT16_MIN || total > INT16_MAX) {
        errno = EINVAL;
        return 0;
    }
    const uint64_t tt64 = unfold(ttime, pivot);
    const uint64_t et64 = unfold(etime, pivot);
    leap_table* pt = leapsec_get_table(1);
    if (et64 <= pt->expires || !leapsec_raw(pt, tt64, total, 0)) return 0;
    // Written after leapsec_raw succeeded and before the table becomes current, so entry,
    // signature and expiry change together.
    pt->sig_expire = etime;
    pt->sig_trans = ttime;
    pt->sig_tai = static_cast<int16_t>(total);
    pt->expires = et64;
    return leapsec_set_table(pt);
}

int leapsec_add_dyn(int insert, uint32_t ntpnow, const time_t* pivot) {
    // The signature and expiry are carried over unchanged, so leapsec_getsig does not report a
    // voted transition and the table stays expired.
    leap_table* pt = leapsec_get_table(1);
    return leapsec_add(pt, unfold(ntpnow, pivot), insert) && leapsec_set_table(pt);
}
