#pragma once
// What every wrapper does at its boundary with the drive layer: no exception passes it, and the
// drive layer's C strings become QStrings.
#include <QString>

#include <memory>
#include <utility>

namespace wrappers {

// f(*object), or fallback when there is no object or f raises anything.
template <typename Object, typename Result, typename F>
Result AtBoundary(Object* object, Result fallback, F&& f) noexcept {
    if (!object) return fallback;
    try {
        return std::forward<F>(f)(*object);
    } catch (...) {
        return fallback;
    }
}

// A new wrapper over the drive-layer object that make() gives (a std::unique_ptr); null when
// it gives none or raises anything.
template <typename Wrapper, typename Make>
std::shared_ptr<Wrapper> NewWrapper(Make&& make) noexcept {
    try {
        if (auto made = std::forward<Make>(make)()) return std::make_shared<Wrapper>(std::move(made));
    } catch (...) {
    }
    return nullptr;
}

// The same with make(*object); null without an object.
template <typename Wrapper, typename Object, typename Make>
std::shared_ptr<Wrapper> NewWrapper(Object* object, Make&& make) noexcept {
    if (!object) return nullptr;
    return NewWrapper<Wrapper>([&] { return make(*object); });
}

// A drive-layer text as a string, by UTF-8; a null string for a null pointer.
inline QString FromLayer(const char* text) {
    return text ? QString::fromUtf8(text) : QString();
}

// A description text: "<name> {\n", one "<key>: <value>\n" line per value, "}\n". Booleans
// read "YES" or "NO", a null string "(null)", numbers in decimal.
class Description {
public:
    explicit Description(const QString& name) : m_text(name + QStringLiteral(" {\n")) {}

    Description& text(const char* key, const QString& value) {
        return line(key, value.isNull() ? QStringLiteral("(null)") : value);
    }
    Description& flag(const char* key, bool value) {
        return line(key, value ? QStringLiteral("YES") : QStringLiteral("NO"));
    }
    Description& number(const char* key, unsigned long long value) { return line(key, QString::number(value)); }

    QString done() const { return m_text + QStringLiteral("}\n"); }

private:
    Description& line(const char* key, const QString& value) {
        m_text += QLatin1String(key) + QStringLiteral(": ") + value + QLatin1Char('\n');
        return *this;
    }

    QString m_text;
};

}  // namespace wrappers
