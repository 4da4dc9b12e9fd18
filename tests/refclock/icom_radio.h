// An ICOM receiver as a driver's tests see it: it reads the CI-V frames the
// driver wrote to a pty_device and says which frequency it is tuned to, so
// that a test feeds the audio of that channel. Only the set-frequency
// command (5) to the controller address 0xE0 tunes it; anything else is
// counted as refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rckit {

class pty_device;

struct icom_frame {
    int radio = -1;  // the radio address the frame names
    double hz = -1;  // the frequency it sets
    std::string raw; // its octets, from the first preamble octet to the end marker
};

class icom_radio {
  public:
    // A radio that listens at `radio` (0 to 127), tuned to `hz` until a frame
    // says otherwise.
    explicit icom_radio(int radio = 0, double hz = 0) : radio_(radio), hz_(hz) {}

    // Reads what the driver wrote since the last call and takes the frames
    // in it; true when one retuned the radio.
    bool poll(const pty_device& line);
    // Octets as the line carried them (a frame may be split across calls).
    bool take(std::string_view octets);

    double hz() const { return hz_; }
    // The channel index of the tuned frequency among 2.5, 5, 10, 15 and
    // 20 MHz, or -1.
    int channel() const;
    const std::vector<icom_frame>& frames() const { return frames_; }
    int refused() const { return refused_; }

  private:
    void frame_end();
    int radio_;
    double hz_;
    std::string pending_; // from a preamble to its end marker
    std::vector<icom_frame> frames_;
    int refused_ = 0;
};

// Fills the pty's output towards the master until the line takes no more,
// so that the driver's next write fails; the master's reads empty it again.
// The octets written.
std::size_t fill_pty_output(const pty_device& line);

} // namespace rckit
