/*
 * Runs ntp_readline on a pipe put in place of standard input and checks the lines, counts and
 * prompts. StdinFeed holds the swap for one scope. The reader must be initialised before it gives
 * lines, and the caller frees each line it gets.
 */
#include "quor/ntp_readline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Feeds text to standard input for the duration of one test.
class StdinFeed {
  public:
    explicit StdinFeed(const std::string& text) {
        saved_ = dup(STDIN_FILENO);
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
        // With the write end closed, reading past the text gives end of input instead of blocking.
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        // An end-of-file mark left on stdin by earlier reads could stop the new text from being
        // read.
        clearerr(stdin);
    }
    ~StdinFeed() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        clearerr(stdin);
    }

  private:
    int saved_;
};

TEST(Readline, NotInitialisedGivesNull) {
    ntp_readline_uninit();
    int count = 77;
    EXPECT_EQ(ntp_readline(&count), nullptr);
    EXPECT_EQ(count, 77);
}

TEST(Readline, LinesPromptAndEndOfInput) {
    const std::string longline(600, 'x');
    StdinFeed feed("peers\n" + longline + "\n");
    EXPECT_EQ(ntp_readline_init("q> "), 1);
    EXPECT_EQ(ntp_readline_init(nullptr), 1); // keeps the prompt
    testing::internal::CaptureStderr();
    int count = 0;
    char* line = ntp_readline(&count);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "peers\n");
    EXPECT_EQ(count, 6);
    free(line);
    line = ntp_readline(&count); // a long line comes in pieces of 511
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(count, 511);
    free(line);
    // The 600 characters and their newline are 601 octets: 511 in the first piece and 90 in this
    // one.
    line = ntp_readline(&count);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(count, 90);
    free(line);
    line = ntp_readline(&count);
    EXPECT_EQ(line, nullptr);
    EXPECT_EQ(count, 0);
    // Each of the four calls prints the prompt, and the one that meets the end of input adds a
    // newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "q> q> q> q> \n");
    ntp_readline_uninit();
}

} // namespace
