// Qt strings to and from CP932 bytes (header only: platform/user does not link Qt).
#pragma once
#include <QString>
#include <optional>
#include <string>

#include "platform/user/cp932.h"

namespace plat {

inline std::optional<QString> Cp932ToQString(std::string_view cp932) {
  auto u = Cp932ToUtf8(cp932);
  if (!u) return std::nullopt;
  return QString::fromUtf8(u->data(), static_cast<qsizetype>(u->size()));
}

inline std::optional<std::string> QStringToCp932(const QString& s) {
  const QByteArray u = s.toUtf8();
  return Utf8ToCp932(std::string_view(u.constData(), static_cast<std::size_t>(u.size())));
}

}  // namespace plat
