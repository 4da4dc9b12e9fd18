// Running a program's main function inside a test: an argument vector
// from words, and the run's status with what it wrote on each stream.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quor/globals.h"

// argv for words (argv[argc] null). Not copyable: argv points into words.
class arg_vector {
  public:
    explicit arg_vector(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& w : words_)
            ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    arg_vector(const arg_vector&) = delete;
    arg_vector& operator=(const arg_vector&) = delete;

    int argc() const { return int(words_.size()); }
    char** argv() { return ptrs_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

struct program_run {
    int status;
    std::string out; // standard output
    std::string err; // standard error
};

// Calls main(argc, argv) with program and words as the argument vector,
// both standard streams captured. progname is put back afterwards: a
// program points it at its argv[0], which ends with the run.
template <typename Main>
program_run run_program(Main&& main, const char* program, std::vector<std::string> words) {
    words.insert(words.begin(), program);
    arg_vector args(std::move(words));
    const char* const saved_progname = progname;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = main(args.argc(), args.argv());
    program_run r{status, testing::internal::GetCapturedStdout(), ""};
    r.err = testing::internal::GetCapturedStderr();
    progname = saved_progname;
    return r;
}
