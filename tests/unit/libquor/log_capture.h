// Collects what msyslog writes while a test runs, through a log file.
#pragma once

#include <cstdio>
#include <string>

#include "quor/msyslog.h"
#include "temp_dir.h"

// Redirects the global log stream to a temporary file for the lifetime of the object. The earlier
// settings come back in the destructor, so nested captures must end in reverse order.
class LogCapture {
  public:
    LogCapture() {
        saved_syslogit_ = syslogit;
        saved_file_ = syslog_file;
        syslogit = 0;
        syslog_file = std::fopen(file_.c_str(), "w");
    }
    ~LogCapture() {
        if (syslog_file != nullptr) std::fclose(syslog_file);
        syslog_file = saved_file_;
        syslogit = saved_syslogit_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        // Lines may still sit in the stdio buffer; without the flush the read could miss them.
        std::fflush(syslog_file);
        return testfs::read_file(file_.path());
    }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    int count(const std::string& s) const {
        const std::string t = text();
        int n = 0;
        // The search resumes one character on, so overlapping matches count too: "aa" occurs twice
        // in "aaa".
        for (auto pos = t.find(s); pos != std::string::npos; pos = t.find(s, pos + 1))
            ++n;
        return n;
    }

  private:
    testfs::temp_file file_{"quor-log"};
    int saved_syslogit_;
    FILE* saved_file_;
};
