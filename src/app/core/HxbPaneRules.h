#pragma once
// The HXB media pane's small rules: which drives it never lists, what a new password must be,
// the picture of a medium's model and the operating-mode confirmations. Pure functions.
#include <QString>

#include <cstdint>

namespace hxbpane {

// The product's own card readers ("Tavo MOLA-KR41", "-KR42", "-KR43", "-KW500"): never listed.
bool isKivDrive(const QString& driveName);

// Only the ASCII digits and letters (the empty text included).
bool isValidPassword(const QString& password);

// The first failure of a new password typed twice, in the order the checks run: the entries
// differ "5103", 17 characters or more "5105", a character outside digits and ASCII letters
// "5104"; an empty text when the password can be set.
QString newPasswordError(const QString& password1, const QString& password2);
inline constexpr int kMaxPasswordLength = 16;

// The picture of a medium by its model name: "icon_MS" for "Quondel 16GB" and "Quondel 32GB",
// "icon_MS_TARNQ" for "Quondel 64GB", an empty text otherwise.
QString mediaIconName(const QString& modelName);

// The operating modes: 0 standard, 1 mirroring, 2 high speed writing.
inline constexpr std::uint32_t kStandardMode = 0;
inline constexpr std::uint32_t kMirroringMode = 1;
inline constexpr std::uint32_t kHighSpeedMode = 2;
// The confirmation's message key of a mode; an empty text for a mode outside 0..2.
QString operatingModeMessageKey(std::uint32_t mode);
// Whether changing to mode asks a second time: standard mode on a medium of density 64 in "GB".
bool operatingModeAsksTwice(std::uint32_t mode, std::uint64_t density, const QString& unit);

// One error the pane shows: its code, message key and informative key.
struct PaneError {
    const char* code;
    const char* messageKey;
    const char* informativeKey;
};
// The pane's errors, by situation.
namespace errors {
inline constexpr PaneError kNotHxbMedia{"5001", "Media cannot be used.", "ERROR_5001"};
inline constexpr PaneError kNoMediaObject{"5002", "Access to drive failed.", "ERROR_5002"};
inline constexpr PaneError kUnmountFailed{
    "5002", "The selected drive cannot be confirmed.",
    "Close all operations in the Finder and other applications, and try selecting again."};
inline constexpr PaneError kPasswordExpired{"5002", "Access to media failed.",
                                            "(Access to media failed.) Please remove media and insert again."};
inline constexpr PaneError kResetFailed{"5101", "Password reset failed.",
                                        "(Password reset failed.) Please remove media and insert again."};
inline constexpr PaneError kPasswordsDiffer{"5103", "Password is incorrect.", "ERROR_5103"};
inline constexpr PaneError kPasswordCharacters{"5104", "Characters not usable for password are included.",
                                               "ERROR_5104"};
inline constexpr PaneError kPasswordTooLong{"5105", "Password is too long. (up to 16 characters)", "ERROR_5105"};
inline constexpr PaneError kModeChangeFailed{"5200", "Operating mode change failed.", "ERROR_5200"};
inline constexpr PaneError kLockOnFailed{"5201", "Failed to turn on Secure Access.", "ERROR_5201"};
inline constexpr PaneError kLockOffFailed{"5202", "Failed to turn off Secure Access.", "ERROR_5202"};
inline constexpr PaneError kRenameFailed{"0100", "Volume label change failed.", "ERROR_0100"};
inline constexpr PaneError kFormatCanceled{"2003", "Formatting was canceled.", "ERROR_2003"};
inline constexpr PaneError kFormatFailed{"2002", "Formatting failed.", "ERROR_2002"};
}  // namespace errors
// The error of a new password's check code ("5103", "5104", "5105").
const PaneError& passwordError(const QString& code);

}  // namespace hxbpane
