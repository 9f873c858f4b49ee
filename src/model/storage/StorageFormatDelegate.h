#pragma once
// Receiver of a storage disk's or volume's format. Kept apart from DeviceAbstractDelegate on
// purpose: here progress is the absolute percentage reached so far (0..100, never an
// increment) and the result is a number (0 done, otherwise the failure's code), not a text.
// Called on the thread that runs the format; every method has a no-op default.
// What a storage format writes (the storage tab's choice): FAT32, Mac OS Extended (journaled)
// or exFAT. Distinct from the engine's file-system codes and the card formats' types.
enum class StorageFormatType { FAT32 = 0, MacOSExtendedJournaled = 1, ExFAT = 2 };

class StorageFormatDelegate {
public:
    virtual ~StorageFormatDelegate() = default;
    virtual void NotifyProgress(int percent) { (void)percent; }
    virtual void FormatDidFinished(int result) { (void)result; }
};
