// The key generator as a function: the program's main calls it, tests
// call it the same way.
#pragma once

namespace quorkeys {

// The whole run; the exit status (0, 1 for refused requests, 255 for
// every failure). The option library itself exits on option errors (1)
// and after the help and version options (0).
int quorkeys_main(int argc, char** argv);

} // namespace quorkeys
