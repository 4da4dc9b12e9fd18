// Small descriptor and file-name utilities.
#pragma once

// Moves a socket descriptor to the socket boundary or above (closing the
// original) so low numbers stay free for stdio and the like; returns fd
// itself when it already lies there or no move is possible.
int move_fd(int fd);

// The first boundary for a given _SC_OPEN_MAX: max(0, min(open_max - 10, 20)).
int initial_socket_boundary(long open_max);

// Forgets the computed boundary (tests; a new process starts this way).
void init_socket_boundary();
// The current boundary, -1 before the first move_fd.
int socket_boundary();

// Adds O_NONBLOCK to the descriptor's status flags, keeping the others;
// logs "fcntl(O_NONBLOCK) fails on fd #<fd>: <error>" and exits 1 on
// failure. Returns fd.
int make_socket_nonblocking(int fd);

// Every configuration file name passes through here; it is unchanged.
const char* FindConfig(const char* name);
