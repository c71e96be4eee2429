// Hands work to the window's main loop thread, where every toolkit call runs.
#pragma once

#include <functional>

namespace desktop::main {

// Runs fn on the main loop thread: at once when called there, else at the
// loop's next turn. Work handed over after the loop ended never runs.
void RunOnMain(std::function<void()> fn);

}  // namespace desktop::main
