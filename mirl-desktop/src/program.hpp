// Process entry and start-up: the order in which the application, the theme,
// the core and the window come up, and the quit hook that stops the core.
#pragma once

namespace mirl_desktop {

int main(int argc, char** argv);

}  // namespace mirl_desktop
