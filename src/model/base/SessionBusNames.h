#pragma once
// The names the programs use on the login session's D-Bus: the main program's edited signal
// (no arguments, sent once after each successful registration or edit of a card record) and
// the display program's single-instance name with its "Raise" method.
namespace sessionbus {

inline constexpr char kEditedPath[] = "/com/tavo/OrluneUtility";
inline constexpr char kEditedInterface[] = "com.tavo.OrluneUtility";
inline constexpr char kEditedSignal[] = "OrluneEditedNotification";

inline constexpr char kDisplayService[] = "com.tavo.KivReaderWriterDisplay";
inline constexpr char kDisplayPath[] = "/com/tavo/KivReaderWriterDisplay";
inline constexpr char kDisplayInterface[] = "com.tavo.KivReaderWriterDisplay";
inline constexpr char kDisplayRaiseMethod[] = "Raise";

} // namespace sessionbus
