// The driver kit's fixtures as ptyplay reads them: the input up to its
// first NUL is the fixture, what follows the text of every file it
// includes. Each send and rule reply is rendered at the fixture's start
// and at the end of a leap year, and must stay within its bound. The same
// octets are also read as the modem shim's log and inputs file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "modem_log.h"
#include "ptyplay_fixture.h"

namespace {

void rendered_within(const rckit::send_template& t, int64_t start) {
    for (const int64_t at : {start, int64_t{1735689599}, int64_t{-1}, int64_t{1} << 62}) {
        const std::string out = t.render(at, 999999999);
        if (out.size() > t.max_size() || out.size() > rckit::MAX_RENDERED) __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string_view fixture_text = input.substr(0, nul);
    const std::string included =
        nul == std::string_view::npos ? "" : std::string(input.substr(nul + 1));
    const rckit::include_reader reader = [&included](const std::string& name, const std::string&,
                                                     std::string* path, std::string* text) {
        *path = name;
        *text = included;
        return true;
    };
    std::string why;
    const auto f = rckit::parse_fixture(fixture_text, &why, reader, "fixture");
    if (f) {
        for (const rckit::fixture_step& s : f->steps)
            if (s.what == rckit::fixture_step::kind::send) rendered_within(s.reply, f->start);
        for (const rckit::fixture_rule& r : f->rules) {
            if (r.on == rckit::fixture_rule::trigger::bytes && r.bytes.empty()) __builtin_trap();
            rendered_within(r.reply, f->start);
        }
    } else if (why.empty()) {
        __builtin_trap(); // a refusal always says why
    }

    rckit::modem_log_lines lines;
    for (std::size_t at = 0; at < input.size(); at += 7) {
        lines.feed(input.substr(at, 7)); // as a log grows
        while (const auto line = lines.next()) {
            if (line->size() > 256) __builtin_trap();
            (void)rckit::parse_modem_log_line(*line);
        }
    }
    (void)rckit::parse_modem_inputs(input);
    return 0;
}
