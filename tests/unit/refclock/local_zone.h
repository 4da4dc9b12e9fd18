// The process's time zone (TZ) set for as long as one lives, then put
// back as it was: for the clocks that send local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class local_zone {
  public:
    explicit local_zone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~local_zone() {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    local_zone(const local_zone&) = delete;
    local_zone& operator=(const local_zone&) = delete;

  private:
    std::optional<std::string> saved_;
};
