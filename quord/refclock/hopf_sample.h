// The last step both hopf drivers share: the clock's synchronization
// judged from its two status bits, then the sample taken and delivered.
#pragma once

struct peer;

enum class hopf_sync { not_set, quartz, radio };

// An unsynchronized clock, or one on its quartz without flag1, is a bad
// time with the leap alarm set; else the decoded time becomes a sample,
// delivered at once with its time code written to clockstats.
void hopf_deliver(peer* p, hopf_sync sync);
