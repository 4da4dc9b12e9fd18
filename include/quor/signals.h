// Signal installation and the SIGINT hook.
#pragma once

using ctrl_c_fn = void (*)();
using signal_handler_fn = void (*)(int);

// Installs handler (or SIG_DFL / SIG_IGN) with sigaction: nothing blocked,
// the handler stays installed after each delivery; SIGPOLL also restarts
// interrupted calls. A sigaction failure other than EINTR prints
// "sigaction" through perror and exits with status 1.
void signal_no_reset(int sig, signal_handler_fn handler);
// The same with every interrupted call restarted (select and poll still
// end with EINTR): a handler that redraws an interactive prompt itself
// keeps the read of the line going.
void signal_restarting(int sig, signal_handler_fn handler);

// A non-null hook is called by sigint_handler on every SIGINT; null restores
// SIGINT's default action. The hook runs in signal context.
void set_ctrl_c_hook(ctrl_c_fn hook);
void sigint_handler(int sig);
