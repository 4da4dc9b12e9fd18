// Type 39, the hopf 6039 PCI radio board: the decoding of its time record
// and the descriptor all units share, for tests and the fuzz target.
#pragma once

#include <optional>

#include "refclock/hopf_board.h"

struct hopfpci_unit {
    int unused; // the driver keeps no state of its own between polls
};

inline constexpr int HOPF_PCI_SYNC_MASK = 0xC0;
inline constexpr int HOPF_PCI_QUARTZ = 0x40;
inline constexpr int HOPF_PCI_LEAP = 0x20; // a leap second announced

// The record's time when every field lies in its range.
struct hopf_pci_time {
    int day, hour, minute, second;
    long millisecond;
};
std::optional<hopf_pci_time> hopf_pci_decode(const hopf_time_record& rec);

// The board's descriptor and how many units use it (-1 and 0 when closed).
int hopf_pci_fd();
int hopf_pci_users();
