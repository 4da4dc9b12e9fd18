/*
 * Runs the password prompt in a child process on a pseudo-terminal and plays the user from the
 * parent. The child returns what it read through a separate pipe, so the terminal stream holds
 * just the prompt and any echo.
 */
#include "quor/authreadkeys.h"

#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Reads from fd until `want` shows up or about five seconds pass.
std::string read_until(int fd, const std::string& want, std::string got = {}) {
    for (int round = 0; round < 50 && got.find(want) == std::string::npos; ++round) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(PasswordPrompt, ReadsFromTheTerminalWithoutEcho) {
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(answer[0]);
        const char* pw = getpass_keytype(NID_md5);
        const std::string out = pw != nullptr ? pw : "<null>";
        (void)!write(answer[1], out.data(), out.size());
        // _exit keeps the child from running the test program's exit handlers.
        _exit(0);
    }
    // With this copy closed, reading the pipe ends once the child is gone.
    close(answer[1]);
    const std::string prompt = read_until(master, "MD5 Password: ");
    EXPECT_NE(prompt.find("MD5 Password: "), std::string::npos) << prompt;
    // Sent after the prompt was seen, since text arriving before echo is off would show up on the
    // terminal.
    ASSERT_EQ(write(master, "hunter2\n", 8), 8);
    const std::string after = read_until(answer[0], "hunter2");
    EXPECT_EQ(after, "hunter2");
    const std::string echoed = read_until(master, "\n");
    EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << "typed secret was echoed";
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    close(answer[0]);
    EXPECT_TRUE(WIFEXITED(status));
}

} // namespace
