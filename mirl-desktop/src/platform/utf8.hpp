// Text crosses between the core, which holds UTF-8 in std::string, and Qt,
// which holds UTF-16 in QString, only through these two.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace mirl_desktop::platform {

// Broken UTF-8 reads as U+FFFD, never as nothing.
inline QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

inline std::string utf8(const QString& s) {
    return s.toStdString();
}

}  // namespace mirl_desktop::platform
