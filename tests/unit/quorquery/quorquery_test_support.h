// A fresh quorquery for each test: every module reset, the key table
// empty, and commands run with both standard streams captured.
#pragma once

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_ctl.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quor/lib_strbuf.h"
#include "quorquery.h"

namespace quorquery_test {

struct captured {
    std::string out;
    std::string err;
};

// Calls f with both streams captured.
template <typename F> captured capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// Runs one command line as the shell does.
inline captured run(const std::string& line) {
    return capture([&] { quorquery::docmd(line.c_str()); });
}

// A command line and what it must print on each stream (null: anything).
struct line_case {
    std::string line;
    std::optional<std::string> out;
    std::optional<std::string> err;
};

// Runs the lines in order, each checked.
inline void expect_lines(const std::vector<line_case>& cases) {
    for (const line_case& c : cases) {
        const captured got = run(c.line);
        if (c.out) {
            EXPECT_EQ(got.out, *c.out) << c.line;
        }
        if (c.err) {
            EXPECT_EQ(got.err, *c.err) << c.line;
        }
    }
}

inline sockaddr_u v4(const char* text, uint16_t port = 123) {
    sockaddr_u a{};
    a.sa4.sin_family = AF_INET;
    a.sa4.sin_port = htons(port);
    inet_pton(AF_INET, text, &a.sa4.sin_addr);
    return a;
}

// A script that answers each request with the text (or error) its opcode
// maps to, in one fragment per reply_options.
struct text_replies {
    std::string text;
    fakectl::reply_options opts{};
    std::vector<fakectl::datagram> operator()(const fakectl::request& r) const {
        return fakectl::make_reply(r, text, opts);
    }
};

class QuorqueryTest : public testing::Test {
  protected:
    void SetUp() override {
        init_lib(); // the clock the peers table reads
        quorquery::init_all();
        quorquery::prog.showhostnames = false; // no name lookups in unit tests
        init_auth();
        debug = 0;
    }
    void TearDown() override {
        quorquery::closehost();
        init_auth();
        debug = 0;
    }
};

} // namespace quorquery_test
