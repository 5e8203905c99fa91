#pragma once

namespace tavvel_lib {

// The program: registers the vector extension, builds the desktop shell, runs the setup
// sequence and the event loop. Gives back the process exit status.
int run(int argc, char** argv);

}  // namespace tavvel_lib
