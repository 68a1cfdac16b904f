// Opening web addresses in the user's browser: http and https only, so an
// address from the service can never launch a local file or another program.
#pragma once

#include <QUrl>
#include <functional>
#include <string>

namespace mirl_desktop::ui {

// What actually hands an address to the system; tests put a recorder here.
using Launcher = std::function<bool(const QUrl&)>;
void set_launcher(Launcher launcher);

// True when the address is an absolute http or https address with a host.
bool openable(const QUrl& url);

// Main thread only. False, opening nothing, for any other address or when the
// system fails to open it.
bool open_url(const QUrl& url);

// The opener the core calls from its own threads: it only posts the address
// to the main thread (through the dispatcher), which opens it there; failures
// are not reported back.
std::function<void(std::string)> core_opener();

}  // namespace mirl_desktop::ui
