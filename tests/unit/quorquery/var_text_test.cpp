// The variable text: the item scanner, raw and cooked printing, line
// filling, arrays, flash bits and the visible form.
#include <cstring>

#include "quor/status_text.h"
#include "quor/textconv.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;

namespace {

// Feeds variable lists as text through nextvar, cookedprint and printvars, and calls the smaller
// formatters outputarr, tstflags, atoascii and asciize directly. Printed output is captured from
// stdout and compared as a whole, so blanks, commas and line breaks are part of what is fixed
// here. Input travels as a length and a pointer, which lets a list hold control bytes. The output
// line and the raw mode are shared state in the printing code, which is why array output is
// bracketed by startoutput and endoutput.
class VarText : public QuorqueryTest {};

// The optional keeps "b" and "a=" apart: the first has no value at all, the second has an empty
// one.
struct item {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const item&) const = default;
};

// nextvar moves len and p past each item and returns false at the end of the text or at an item it
// cannot take. Items read before a bad one are kept, so "ok=1, " followed by an overlong name
// still yields ok.
std::vector<item> scan(const std::string& text) {
    std::vector<item> items;
    std::size_t len = text.size();
    const char* p = text.data();
    char* name = nullptr;
    char* value = nullptr;
    while (nextvar(&len, &p, &name, &value))
        items.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    return items;
}

// A comma inside quotes does not split an item, and blanks around the name and value are trimmed.
// CR LF ends an item, while a bare LF stays within the value.
TEST_F(VarText, Nextvar) {
    const std::optional<std::string> none;
    struct Case {
        std::string text;
        std::vector<item> items;
    } cases[] = {
        {"", {}},
        {" , ,\r\n", {}},
        {"a=1, b=\"x, y\", c", {{"a", "1"}, {"b", "\"x, y\""}, {"c", none}}},
        {"a = 1 ,b", {{"a", "1"}, {"b", none}}},
        {"a=1,\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"a=x\ny,b=2", {{"a", "x\ny"}, {"b", "2"}}},
        {"a\r\nb", {{"a", none}, {"b", none}}},
        {"a=\"unclosed", {{"a", "\"unclosed"}}},
        {"a=\"x\"y,b=1", {}}, // junk after the closing quote
        {"=5", {{"", "5"}}},
        {"a=", {{"a", ""}}},
        {std::string(255, 'n') + "=1,b=2", {{std::string(255, 'n'), "1"}, {"b", "2"}}},
        {std::string(256, 'n') + "=1,b=2", {}}, // the name buffer holds 255
        {"a=" + std::string(2047, 'v') + ",b", {{"a", std::string(2047, 'v')}, {"b", none}}},
        {"a=" + std::string(2048, 'v') + ",b", {}}, // the value buffer holds 2047
        {"ok=1, " + std::string(300, 'n'), {{"ok", "1"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan(c.text), c.items) << c.text.substr(0, 40);
}

// A value that does not decode for its variable is printed as received with a question mark behind
// it. An unknown name such as foo is printed without any decoding.
TEST_F(VarText, CookedValues) {
    // The same time stamp as in the reftime case below, so the expected date does not depend on
    // the local time zone.
    lfp ts{0xe1234567, 0};
    const std::string date = prettydate(&ts);
    const sockaddr_u clock = v4("127.127.1.0");
    const std::string clockname = refnumtoa(&clock);
    // Flash 0x401 is 0x400 plus 0x001, hence two names. The byte 0xc1 is 0x80 plus 0x41, printed
    // as M-A. The literal with \x01 is split because the following b would otherwise be read as
    // another hex digit.
    struct Case {
        std::string text;
        std::string out;
    } cases[] = {
        {"leap=3", "leap=11\n"},
        {"leap=0", "leap=00\n"},
        {"leap=5", "leap=5?\n"},
        {"leap", "leap=?\n"},
        {"flash=0", "flash=00 ok\n"},
        {"flash=0x20", "flash=20 pkt_stratum\n"},
        {"flash=0x401", "flash=401 pkt_dup, peer_dist\n"},
        {"flash=x", "flash=x?\n"},
        {"reach=0377", "reach=377\n"},
        {"reach=1", "reach=001\n"},
        {"reftime=0xe1234567.00000000", "reftime=" + date + "\n"},
        {"reftime=word", "reftime=word?\n"},
        {"srcadr=192.0.2.1", "srcadr=192.0.2.1\n"},
        {"dstadr=[::1]:123", "dstadr=::1\n"},
        {"dstadr=bad", "dstadr=bad?\n"},
        {"refid=GPS", "refid=GPS\n"},
        {"refid=", "refid=\n"},
        {"refid=127.127.1.0", "refid=" + clockname + "\n"},
        {"refid=192.0.2.7", "refid=192.0.2.7\n"},
        {"refid=TOOLONG", "refid=TOOLONG?\n"},
        {"filtdelay=0.123 0.234", "filtdelay=     0.12    0.23\n"},
        {"filtoffset=1 x", "filtoffset=1 x?\n"},
        {"foo=bar", "foo=bar\n"},
        {"foo", "foo=\n"},
        {"foo=a\x01"
         "b\x7f\xc1",
         "foo=a^Ab^?M-A\n"},
        {"a\x02=1", "a^B=1\n"},
    };
    for (const Case& c : cases) {
        const captured got =
            capture([&] { cookedprint(c.text.size(), c.text.data(), 0, TYPE_SYS, true, stdout); });
        EXPECT_EQ(got.out, c.out) << c.text;
    }
}

// The flag before stdout suppresses the status line: false prints it, true leaves it out. Cooked
// mode adds the status in words, raw mode shows only the number with 0x.
TEST_F(VarText, StatusLines) {
    const std::string text = "stratum=2\r\n";
    const captured cooked =
        capture([&] { printvars(text.size(), text.data(), 0x0618, TYPE_SYS, false, stdout); });
    EXPECT_EQ(cooked.out,
              std::string("status=0618 ") + statustoa(TYPE_SYS, 0x0618) + ",\nstratum=2\n");
    outstate.rawmode = true;
    const captured rawc =
        capture([&] { printvars(text.size(), text.data(), 0x0618, TYPE_SYS, false, stdout); });
    EXPECT_EQ(rawc.out, "status=0x0618,\nstratum=2\n");
    // In raw mode the CR of a CR LF pair is dropped and a lone CR is kept, while the control byte
    // 0x01 still becomes ^A.
    const std::string odd = "a=1,\r\nb=\x01\rc";
    const captured rawq =
        capture([&] { printvars(odd.size(), odd.data(), 0, TYPE_SYS, true, stdout); });
    EXPECT_EQ(rawq.out, "a=1,\nb=^A\rc\n");
}

// The list ends in a separator, which must not leave a comma after the last item. At a line break
// the comma stays on the old line and the blank after it goes.
TEST_F(VarText, LinesFillTo72) {
    std::string text;
    for (int i = 0; i < 8; ++i)
        text += "var" + std::to_string(i) + "=" + std::string(10, char('a' + i)) + ", ";
    const captured got =
        capture([&] { cookedprint(text.size(), text.data(), 0, TYPE_SYS, true, stdout); });
    // Each item is 15 characters; four and their separators make 66, a
    // fifth would pass 72.
    EXPECT_EQ(got.out, "var0=aaaaaaaaaa, var1=bbbbbbbbbb, var2=cccccccccc, var3=dddddddddd,\n"
                       "var4=eeeeeeeeee, var5=ffffffffff, var6=gggggggggg, var7=hhhhhhhhhh\n");
}

// Values are read as milliseconds and printed with two decimals in columns of eight, so the last
// is 7 * 1.5 = 10.50.
TEST_F(VarText, ArrayColumns) {
    lfp vals[NTP_SHIFT];
    for (int i = 0; i < NTP_SHIFT; ++i)
        ASSERT_TRUE(mstolfp(std::to_string(i * 1.5).c_str(), &vals[i]));
    const captured got = capture([&] {
        startoutput();
        outputarr(stdout, "filtoffset", NTP_SHIFT, vals);
        endoutput(stdout);
    });
    EXPECT_EQ(got.out,
              "filtoffset=    0.00    1.50    3.00    4.50    6.00    7.50    9.00   10.50\n");
    // Too wide for its column with decimals, so the fraction is cut off and not rounded: -123456,
    // not -123457.
    lfp big;
    ASSERT_TRUE(mstolfp("-123456.789", &big));
    const captured wide = capture([&] {
        startoutput();
        outputarr(stdout, "averyverylongname", 1, &big);
        endoutput(stdout);
    });
    EXPECT_EQ(wide.out, "averyverylongname=-123456\n");
}

// The hex value comes first with at least two digits, then the names of the set bits. With all 13
// low bits set the text is exactly 79 characters long.
TEST_F(VarText, Tstflags) {
    EXPECT_STREQ(tstflags(0), "00 ok");
    EXPECT_STREQ(tstflags(0x20), "20 pkt_stratum");
    const std::string all = tstflags(0x1fff);
    EXPECT_EQ(all.size(), 79u);
    EXPECT_EQ(all.substr(0, 13), "1fff pkt_dup,");
    // Six results stay valid at once.
    const char* r[6];
    // All six pointers are collected before the first comparison; with one common buffer r[0]
    // would read as the text of 0x20.
    for (int i = 0; i < 6; ++i)
        r[i] = tstflags(unsigned(1) << i);
    EXPECT_STREQ(r[0], "01 pkt_dup");
    EXPECT_STREQ(r[5], "20 pkt_stratum");
}

TEST_F(VarText, Atoascii) {
    char out[8];
    // The first three bytes become a, ^A and M-^@, seven characters that fill the buffer with
    // their terminating null, so z is left out.
    atoascii("a\x01\x80z", 4, out, sizeof out);
    EXPECT_STREQ(out, "a^AM-^@");
    atoascii(nullptr, 3, out, sizeof out);
    EXPECT_STREQ(out, "");
    atoascii("abcdef", 3, out, sizeof out);
    EXPECT_STREQ(out, "abc");
    char tiny[3];
    // After ^A and the null there is no room for ^B, and no half of it is written.
    atoascii("\x01\x02", 2, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "^A");
    const captured got = capture([] { asciize(3, "a\tb", stdout); });
    EXPECT_EQ(got.out, "a^Ib\n");
}

} // namespace
