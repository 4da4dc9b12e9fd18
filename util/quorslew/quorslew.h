// quorslew: shows the clock tick and tick adjustment that follow from the
// clock-tick rate, and would read and change the kernel's tick, tick
// adjustment, dosynctodr and noprintf variables through the kernel memory
// device where their offsets are known.
#pragma once

namespace quorslew {

// What the platform knows of its kernel. An offset of 0: the variable has
// no known offset. An empty device name: there is no kernel memory device.
struct kernel_layout {
    unsigned long tick = 0;
    unsigned long tickadj = 0;
    unsigned long dosynctodr = 0;
    unsigned long noprintf = 0;
    const char* kmem_device = "";
    long hz = 0; // clock ticks per second
};

// This system's layout: no offsets, no device (Linux has neither), and the
// clock-tick rate from sysconf.
kernel_layout getoffsets();

// The whole program: exit status 0, 1 after a failure or a refused change,
// 2 on usage errors.
int quorslewmain(int argc, char** argv, const kernel_layout& kernel);

} // namespace quorslew
