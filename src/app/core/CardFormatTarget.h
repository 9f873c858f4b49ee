#pragma once
// The card a format question names, so that the user can tell which card will be erased: its
// library name, model, serial number and the reader or slot it sits in ("MESSAGE_FORMAT_TARGET_
// …" texts). Main thread only (QtCore).
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class WqAdaptor;
class WqMedia;

// The reader or slot holding card: "the PCIe/ExpressCard slot" for a card of the slot (through
// the card controller or the driver extension), else the reader's model and serial number as
// the listed readers tell (the model alone when its reader is not listed).
QString cardFormatReaderText(const WqMedia& card, const std::vector<std::shared_ptr<WqAdaptor>>& readers);

// One line naming card: mediaName (empty: "not registered"), the card's model and serial, and
// readerText.
QString cardFormatTargetLine(const QString& mediaName, const WqMedia& card, const QString& readerText);
