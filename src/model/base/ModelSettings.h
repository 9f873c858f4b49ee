#pragma once
// The product's settings: QSettings in the native (INI) format under the organisation "Tavo"
// and the application "Orlune Utility", with the keys spelt exactly as the product names them.
// Reads fall back from the user's file ($XDG_CONFIG_HOME/Tavo/Orlune Utility.conf) to the
// system-scope file the installation writes ($XDG_CONFIG_DIRS, normally
// /etc/xdg/Tavo/Orlune Utility.conf). Tests point both scopes at a folder of their own with
// QSettings::setPath before making any settings object.
#include <QSettings>
#include <QString>

#include <memory>

class ModelSettings {
public:
    static constexpr char kOrganization[] = "Tavo";
    static constexpr char kApplication[] = "Orlune Utility";

    // Lower-case hex SHA-256 of the drive-health threshold table; written at installation only.
    static constexpr char kZar1JsonSha256Hash[] = "ZAR1JSONSHA256HASH";

    // A settings object of the product (user scope, with the system-scope fallback). Never
    // cached: every caller reads the current value.
    static std::unique_ptr<QSettings> open();
    // The text stored under key, "" for an absent key.
    static QString text(const char* key);
};
