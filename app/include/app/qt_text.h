#pragma once

#include <QString>

#include <string_view>

// A text of the core (UTF-16 code units) as a QString.
inline QString to_qstring(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
