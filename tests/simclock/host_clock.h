// The host's clock read straight from the kernel (a raw system call), past
// any preloaded virtual clock: what the probes compare their readings with.
#pragma once

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

inline double host_now()
{
	struct timespec ts{};
	syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
	return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
