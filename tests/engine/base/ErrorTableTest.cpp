// The error-code table as data: every code, its formats, and that each format is a valid
// printf format that formats with arguments of the types it names.
#include "engine/base/ErrorCodes.h"
#include "engine/base/ErrorTable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Compares the engine's error-code table with a list of expected rows and proves its printf
// formats usable without raising an error. The table test walks both lists in step and hands the
// table's formats to checkFormat, which splits a format into plain text and conversions and prints
// each accepted conversion through formatOne with a sample argument. The other test feeds
// checkFormat formats it must refuse and one it must render exactly, so that a lax checker cannot
// hide a bad table entry. The compiler cannot check a spec known only at run time, so checkFormat
// must choose the argument type that fits it.
template <typename T>
int formatOne(char* out, std::size_t size, const std::string& spec, T value) {
    return std::snprintf(out, size, spec.c_str(), value);
}
#pragma GCC diagnostic pop

// Formats `format` piece by piece, giving each conversion an argument of its type. Answers an
// error text, or nullopt when every conversion is one the engine may use: flags, width and
// precision digits, length hh/h/l/ll/z on integers, and c and s on 8-bit text only.
std::optional<std::string> checkFormat(const char* format, std::string& rendered) {
    // Callers reuse one string for several formats, so earlier text is dropped first. After a
    // refusal it holds only what came before the refused conversion.
    rendered.clear();
    // The header has no increment because the body moves p itself: by one for a plain character,
    // past the whole conversion otherwise.
    for (const char* p = format; *p;) {
        if (*p != '%') {
            rendered += *p++;
            continue;
        }
        const char* start = p++;
        // strchr also matches the null that ends its search string, so without the test of *p this
        // loop would run past the end of the format.
        while (*p && std::strchr("-+ #0", *p))
            ++p;
        // Width may only be digits. A '*' is left standing and is then taken as the conversion
        // character, so "%*d" is refused; it would need an extra int that formatOne does not pass.
        // The cast is needed because isdigit is undefined for negative char values.
        while (std::isdigit(static_cast<unsigned char>(*p)))
            ++p;
        // For "%.512s" this skips the point and 512 and leaves p on the 's'. A point without
        // digits is accepted too, which printf reads as precision zero.
        if (*p == '.') {
            ++p;
            while (std::isdigit(static_cast<unsigned char>(*p)))
                ++p;
        }
        // Letters are gathered without judging their order or number, so "hl" or "lll" gets this
        // far and is refused where the conversion is matched.
        std::string length;
        while (*p && std::strchr("hlz", *p))
            length += *p++;
        const char conversion = *p;
        // Catches a format that ends inside a conversion, such as "%" or "%5". Returning here also
        // keeps p from stepping over the terminator.
        if (!conversion)
            return "dangling %";
        // The conversion character is passed before the copy, so the range from start to p
        // includes it: "%03d-" gives the spec "%03d".
        ++p;
        const std::string spec(start, p);
        // snprintf cuts a piece to 1099 characters. That is still more than the 1023 the table
        // test allows, so an excessive width is noticed there and not hidden by the cut.
        char piece[1100];
        int n = -1;
        // "%%" consumes no argument, so the sign is printed through "%s" instead. Anything between
        // the two signs, as in "%5%", is refused.
        if (conversion == '%') {
            if (spec != "%%")
                return "bad " + spec;
            n = formatOne(piece, sizeof piece, "%s", "%");
        } else if (std::strchr("diouxX", conversion)) {
            // Signed conversions get -7 and unsigned ones 7, so the rendered text shows which kind
            // was chosen. With h and hh the argument is still int sized, because variadic calls
            // promote short and char. A z is taken on unsigned conversions only, so "%zd" ends as
            // a bad length.
            const bool isSigned = conversion == 'd' || conversion == 'i';
            if (length.empty() || length == "h" || length == "hh")
                n = isSigned ? formatOne(piece, sizeof piece, spec, -7) : formatOne(piece, sizeof piece, spec, 7u);
            else if (length == "l")
                n = isSigned ? formatOne(piece, sizeof piece, spec, -7L) : formatOne(piece, sizeof piece, spec, 7UL);
            else if (length == "ll")
                n = isSigned ? formatOne(piece, sizeof piece, spec, -7LL) : formatOne(piece, sizeof piece, spec, 7ULL);
            else if (length == "z" && !isSigned)
                n = formatOne(piece, sizeof piece, spec, std::size_t{7});
            else
                return "bad length in " + spec;
        } else if (conversion == 'c' && length.empty()) {
            n = formatOne(piece, sizeof piece, spec, 'Q');
        } else if (conversion == 's' && length.empty()) {
            n = formatOne(piece, sizeof piece, spec, "text");
        } else {
            // Reached by "%f" and "%n", and also by "%ls" or "%lc", whose length is not empty:
            // those would expect wide characters instead of the 8-bit samples.
            return "unsupported conversion " + spec;
        }
        // Tested before the append because piece holds no dependable text after a failed snprintf.
        if (n < 0)
            return "snprintf failed for " + spec;
        rendered += piece;
    }
    return std::nullopt;
}

// A new code needs a row at its place in the order, and a new format needs both its row's count
// and the total at the end raised.
TEST(ErrorTableTest, EveryCodeWithItsFormats) {
    using namespace kivutill;
    // Code, number of formats, one format that must be among them.
    struct Expected {
        std::uint64_t code;
        std::size_t formats;
        // Compared as exact text, misspellings included, so correcting a message in the table
        // means correcting it here as well.
        const char* sample;
    };
    // Rows are matched to the table by index, so they must stand in ascending order of code.
    const Expected expected[] = {
        {KIV_ERR_STD_EXCEPTION, 1, "std::exception %.512s"},
        {KIV_ERR_UNKNOWN_EXCEPTION, 1, "Unknown exception"},
        {KIV_ERR_NO_MEMORY, 7, "new[] error: %.512s size=%zu"},
        {KIV_ERR_READ10, 1, "READ(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"},
        {KIV_ERR_READ_CAPACITY, 2, "READ CAPACITY error: read date is short (length=%hu)"},
        {KIV_ERR_WRITE10, 1, "WRITE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"},
        {KIV_ERR_INQUIRY, 2, "INQUIRY error: read date is short (length=%u)"},
        {KIV_ERR_MODE_SENSE10, 1, "MODE SENSE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"},
        {KIV_ERR_BLANK, 1, "BLANK error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"},
        {KIV_ERR_GET_PROGRESS, 2, "GET PROGRESS error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"},
        {KIV_ERR_READ_RESPONSE_REGISTER, 2,
         "READ RESPONSE REGISTER error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"},
        {KIV_ERR_MODE_SENSE10_PCI, 1, "MODE SENSE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"},
        {KIV_ERR_OPEN, 2, "open userclient error: path=\"%.512s\" errno=%d"},
        {KIV_ERR_READ, 4, "read error: read size is short (size=%d, actual=%lld)"},
        {KIV_ERR_WRITE, 4, "write error: writen size is short (size=%d)"},
        {KIV_ERR_SEEK, 2, "lseek error: result not expected(%lld) (return=%lld)"},
        {KIV_ERR_STATFS, 1, "statfs error: mountPath=\"%.512s\" errno=%d"},
        {KIV_ERR_MOUNT_PATH_NOT_FOUND, 1, "Error: mount path not found for \"%.512s\""},
        {KIV_ERR_MOUNT, 1, "mount error"},
        {KIV_ERR_IOCTL_SCSI, 2, "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d"},
        {KIV_ERR_IOCTL_MOUNTINFO, 1, "ioctl error: KIVFSIOC_GETMOUNTINFO errno=%d"},
        {KIV_ERR_UNMOUNT, 2, "unmount error: the card is still mounted (%.512s)"},
        {KIV_ERR_ICONV, 2, "iconv_open error errno=%d"},
        {KIV_ERR_DRIVER_PATH, 1, "getDriverVersion(CFURLCreateWithFileSystemPath) error: filepath=\"%.512s\""},
        {KIV_ERR_DRIVER_BUNDLE, 1, "getDriverVersion(CFBundleCreate) error: filepath=\"%.512s\""},
        {KIV_ERR_DRIVER_INFO, 1, "getDriverVersion(CFBundleGetInfoDictionary) error: filepath=\"%.512s\""},
        {KIV_ERR_DRIVER_VERSION_TEXT, 1, "getDriverVersion(CFStringGetCStringPtr) error: filepath=\"%.512s\""},
        {KIV_ERR_PAGE_SIZE, 1, "Error: Invalid Page Size %hu bytes"},
        {KIV_ERR_PAGE_GROUP_SIZE, 1, "Error: Invalid Page Group Size %hu sectors"},
        {KIV_ERR_ERASE_BLOCK_SIZE, 1, "Error: Invalid Erase Block Size %u sectors"},
        {KIV_ERR_LAST_LBA, 2, "Error: Invalid Block Length %llu bytes (Last Logical Block Address %llu)"},
        {KIV_ERR_MEDIA_NOT_EXIST, 1, "Error: Media not exist"},
        {KIV_ERR_MEDIA_NOT_KIV, 1, "Error: Media is not Kiv (ModelName=%.512s)"},
        {KIV_ERR_WRITE_PROTECTED, 1, "Error: Media is write protected"},
        {KIV_ERR_MOUNT_STATUS, 1, "MountStatus error: 0x%08X"},
        {KIV_ERR_NOT_REPAIRABLE, 2, "Error: Not Repairable(getMountInformation error)"},
        {KIV_ERR_REPAIR_FSD_PARTITION, 1, "Error: FSD is not in Metadata Partition (Partition Reference Number=%u)"},
        {KIV_ERR_REPAIR_METADATA_LOCATION, 2,
         "Error: Invalid Metadata File Location(0x%08X) and/or Metadata Mirror File Location(0x%08X)"},
        {KIV_ERR_REPAIR_VERSION, 1, "Error: Unsupported FS Format Version(0x%02X) and/or FS Repair Version(0x%02X)"},
        {KIV_ERR_REPAIR_PRODUCT_ID, 1, "Error: Unsupported Product Identifier(0x%02X)"},
        {KIV_ERR_REPAIR_METADATA_FE, 1, "Error: Invalid Primary Metadata FE & Secondary Metadata FE"},
        {KIV_ERR_REPAIR_FSD, 2, "Error: Invalid FSD Primary"},
        {KIV_ERR_REPAIR_ROOT, 1, "Error: Root Directory EFE error"},
        {KIV_ERR_REPAIR_METADATA_OVERLAP, 1, "%.128s Metadata Area duplicated LBN=0x%X length=0x%X"},
        {KIV_ERR_REPAIR_NO_LVD, 1, "Error: Valid LVD is not exist in master VDS"},
        {KIV_ERR_REPAIR_NO_PVD, 1, "Error: Valid PVD is not exist in master VDS"},
        {KIV_ERR_REPAIR_METADATA_NO_AD, 1, "Error: Invalid Metadata FE no Allocation Descriptors"},
        {KIV_ERR_REPAIR_METADATA_AD_LOCATION, 1,
         "Error: Invalid Metadata FE 1st Allocation Descriptor Location(=0x%08X) not 0x%08X"},
        {KIV_ERR_REPAIR_METADATA_AD_LENGTH, 2,
         "Error: Invalid Metadata FE 1st Allocation Descriptor Length(=0x%08X) over 0x%08X"},
        {KIV_ERR_REPAIR_METADATA_AD_RANGE, 1,
         "Error: Invalid Metadata FE Allocation Descriptor (Location:0x%08X Length:0x%08X) out of File Extent Area"},
        {KIV_ERR_REPAIR_DEVICE_SMALLER, 1,
         "Error: Device smaller than the volume (device %llu sectors, volume %llu sectors of %u bytes)"},
        {KIV_ERR_VOLUME_LABEL, 4, "Error: Volume Label include bad charcter '%c' (%.256s)"},
        {KIV_ERR_CAMCORDER, 1, "Formatter not support QUELN (ProductID=\"%.128s\")"},
        {KIV_ERR_UNKNOWN_DEVICE, 1, "UnKnown device driver (VendorID=\"%.128s\" ProductID=\"%.128s\")"},
        {KIV_ERR_METADATA_ALLOCATE, 1, "Error: %.128s Metadata area can not alocate"},
        {KIV_ERR_INTERNAL_NO_LVID, 2, "Internal error: getDescriptorData(NO_LVID) is NULL"},
        {KIV_ERR_INTERNAL_NO_SPTICTRL, 1, "Internal error: m_pSptiCtrl is NULL"},
        {KIV_ERR_INTERNAL_NOT_OPENED, 1, "Internal error: CDevice is not opened"},
        {KIV_ERR_INTERNAL_LOCATION_DUPLICATED, 1, "Internal Error: Location duplicated"},
        {KIV_ERR_INTERNAL_RESERVE_USED, 1, "Internal error: reserve area already used"},
        {KIV_ERR_INTERNAL_FSD_TD_LOCATION, 1, "Internal error: FSD+TD location error"},
        {KIV_ERR_INTERNAL_NO_METADATA, 1, "Internal error: No Metadata"},
        {KIV_ERR_INTERNAL_REPAIR_INVARIANT, 1, "Internal error: %.256s"},
    };

    const auto& table = errorTable();
    // Stops the test on a mismatch, since the loop would otherwise index past the shorter list.
    ASSERT_EQ(table.size(), std::size(expected));
    std::size_t formatCount = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ErrorTableEntry& entry = table[i];
        // Adds the code in hex to failures reported during this pass, including those that do not
        // mention it themselves.
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << entry.code);
        EXPECT_EQ(entry.code, expected[i].code);
        if (i > 0) {
            EXPECT_LT(table[i - 1].code, entry.code);  // ascending, no duplicates
        }
        // Compares addresses: the lookup must return the table's own entry, not an equal copy.
        EXPECT_EQ(findError(entry.code), &entry);
        // Fatal, because the strlen that follows must not get a null pointer.
        ASSERT_NE(entry.raisedWhen, nullptr);
        EXPECT_GT(std::strlen(entry.raisedWhen), 0u);
        EXPECT_EQ(entry.formats.size(), expected[i].formats);

        // Set once one of the entry's formats equals the sample. Other formats of the same code
        // are checked for validity and number, not for their wording.
        bool sampleFound = false;
        for (const char* format : entry.formats) {
            ASSERT_NE(format, nullptr);
            sampleFound = sampleFound || std::strcmp(format, expected[i].sample) == 0;
            std::string rendered;
            const std::optional<std::string> problem = checkFormat(format, rendered);
            // The streamed text is evaluated only when the expectation fails, so problem is
            // dereferenced only when it holds a value.
            EXPECT_FALSE(problem) << format << ": " << *problem;
            EXPECT_FALSE(rendered.empty()) << format;
            // Messages are cut to 1023 characters when raised. The sample arguments are short, so
            // this bounds the fixed text and widths, not what a long path could add.
            EXPECT_LT(rendered.size(), 1024u) << format;
            ++formatCount;
        }
        EXPECT_TRUE(sampleFound) << expected[i].sample;
    }
    // Equals the sum of the counts in the rows above.
    EXPECT_EQ(formatCount, 93u);
    // Unlisted codes must give null, not a neighbouring entry. The last value has the top bit set
    // like the internal errors, so a lookup that matched on that bit alone would fail.
    EXPECT_EQ(findError(0), nullptr);
    EXPECT_EQ(findError(0x400003), nullptr);
    EXPECT_EQ(findError(0x8000000000000002ULL), nullptr);
}

TEST(ErrorTableTest, ValidatorRefusesWhatTheEngineMustNotUse) {
    std::string rendered;
    // The refusals take different paths: "%" is dangling, "%zd" has a bad length, and the others,
    // "%*d" among them, are unsupported conversions.
    for (const char* bad : {"%ls", "%.256ls", "%hs", "%.512hs", "%zd", "%f", "%n", "%", "%*d", "%lc"})
        EXPECT_TRUE(checkFormat(bad, rendered)) << bad;
    // Fatal on refusal, because rendered would then hold only part of the text.
    ASSERT_FALSE(checkFormat("a%%b %03d-%04d %.3s %zu %lld %c", rendered));
    // The widths count the minus sign: -7 becomes "-07" under %03d and "-007" under %04d, and with
    // the literal hyphen between them that reads "-07--007". The precision in "%.3s" cuts "text"
    // to "tex".
    EXPECT_EQ(rendered, "a%b -07--007 tex 7 -7 Q");
}

} // namespace
