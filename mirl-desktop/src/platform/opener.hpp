// Opening web addresses in the user's browser: http and https only, so an
// address from the service can never launch a local file or another program.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <string>

namespace mirl_desktop::platform {

// What actually hands an address to the system; tests put a recorder here.
using Launcher = std::function<bool(const QUrl&)>;
void set_launcher(Launcher launcher);

// True when the address is an absolute http or https address with a host.
bool openable(const QUrl& url);

// Main thread only. False, opening nothing, for any other address or when the
// system fails to open it.
bool open_url(const QUrl& url);

// What the user is told when the browser could not be asked to open an
// address: the address itself follows, so that it can be opened by hand.
inline constexpr const char* unopened_text = "Couldn't open your browser. Open this link in one:";

// The opener the core calls from its own threads: it only posts the address
// to the main thread (through the dispatcher), which opens it there. When it
// cannot be opened, `unopened` gets the address, on the main thread; the core
// is not told.
std::function<void(std::string)> core_opener(std::function<void(std::string)> unopened = {});

}  // namespace mirl_desktop::platform
