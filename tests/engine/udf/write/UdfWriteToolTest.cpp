// The kivformat developer tool: bad arguments are refused with a clear message before any file
// is made; each format is written to a sparse image of exactly the size asked, through the
// engine, and its layout printed.
#include "engine/support/FatImageSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The arguments are joined on as command-line text with no quoting added, so a caller must already
// have quoted an image path or a label that holds spaces.
std::string kivformat(const std::string& arguments) {
    return std::string(ORLUNE_KIVFORMAT) + " " + arguments;
}

// A failed stat counts as absent whatever its cause, and symbolic links are followed.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The cases share one image path, which none of them may create; only after they have run does the
// last block make that file itself.
TEST(UdfWriteToolTest, BadArgumentsAreRefusedWithAClearMessage) {
    devtest::TempDir dir;
    const std::string img = fattest::quote(dir / "x.img");
    struct Case {
        std::string arguments;
        int rc;
        const char* message;
    };
    // Exit code 2 goes with a command line refused as written; 1 goes with a label turned down
    // with 0x500001 and, further down, with an image that already exists. --size 3G and --last-lba
    // 1572863 ask for the same size, since 1572864 sectors of 2048 bytes are 3221225472 bytes, and
    // are still refused together.
    const Case cases[] = {
        {"", 2, "no format given"},
        {"ntfs " + img + " --size 1G", 2, "unknown format \"ntfs\""},
        {"udf", 2, "no target given"},
        {"udf " + img, 2, "--size or --last-lba is needed"},
        {"udf " + img + " --size", 2, "--size needs a value"},
        {"udf " + img + " --size 3X", 2, "unknown suffix \"X\""},
        {"udf " + img + " --size -3G", 2, "\"-3G\" is not a number"},
        {"udf " + img + " --size three", 2, "\"three\" is not a number"},
        {"udf " + img + " --size 99999999999999999999T", 2, "too large"},
        {"udf " + img + " --size 3G --page-group 8", 2, "--page-group: 8 sectors"},
        {"udf " + img + " --size 3G --erase-block 1000", 2, "--erase-block: 1000 sectors"},
        {"udf " + img + " --size 2G", 2, "outside 3 GiB to 2 TiB"},
        {"udf " + img + " --size 3T", 2, "outside 3 GiB to 2 TiB"},
        {"udf " + img + " --size 3G --last-lba 1572863", 2, "exclude each other"},
        {"udf " + img + " --size 3G --sector-size 512", 2, "--sector-size is for fat32 and exfat"},
        {"udf " + img + " --size 3G --backend=mac", 2, "neither sim nor linux"},
        {"udf " + img + " --size 3G --dump=yes", 2, "--dump takes no value"},
        {"udf " + img + " --size 3G --label 'A:B'", 1, "0x500001"},
        {"exfat " + img + " --size 64M --sector-size 520", 2, "--sector-size: 520"},
        {"exfat " + img + " --size 64M --first-lba 63", 2, "--first-lba is for fat32"},
        {"exfat " + img + " --size 64M --page-group 16", 2, "--page-group is for udf and fat32 --card only"},
        {"exfat " + img + " --size 64M --label 'TWELVE CHARS'", 1, "0x500001"},
        {"exfat " + img + " --size 1M", 2, "smaller than an exFAT disk"},
        {"fat32 " + img + " --size 8M", 2, "smaller than a FAT32 disk"},
        {"fat32 " + img + " --size 1G --first-lba 63 --card Kiv", 2, "exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const fattest::ToolResult r = fattest::run(kivformat(c.arguments));
        EXPECT_EQ(r.rc, c.rc) << r.output;
        // The message is looked for as a part of the output, so the text around it may change but
        // the words in the table may not.
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The path is not cleared between cases, so a file left by one would fail the later ones
        // too.
        EXPECT_FALSE(exists(dir / "x.img")) << "a refused run made the image";
    }

    // An existing image of another size is neither resized nor written.
    {
        // 1 << 20 is the 1048576 bytes that the message must name, against the 3 GiB asked for.
        fattest::SparseImage other(dir / "x.img", 1 << 20);
        const fattest::ToolResult r = fattest::run(kivformat("udf " + img + " --size 3G"));
        EXPECT_EQ(r.rc, 1) << r.output;
        EXPECT_NE(r.output.find("exists with 1048576 bytes"), std::string::npos) << r.output;
        struct stat st{};
        ASSERT_EQ(::stat((dir / "x.img").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1 << 20);
        // A write inside the file would allocate blocks and leave the size alone, so the size
        // check is not enough by itself.
        EXPECT_EQ(st.st_blocks, 0);
    }
}

TEST(UdfWriteToolTest, EachFormatIsWrittenToASparseImageOfTheSizeAsked) {
    // blkid reads the finished images as an independent judge of type and label, so without it the
    // test is skipped before anything is written.
    if (fattest::tool("blkid").empty())
        GTEST_SKIP() << "blkid is not installed";
    devtest::TempDir dir;
    struct Case {
        const char* format;
        std::string arguments;
        std::uint64_t size;
        const char* offset;  // of the file system, for blkid
        const char* type;
        const char* label;
        const char* dumped;  // a line of the printed layout
    };
    // The offsets are in bytes: partition start 2048 with 512-byte sectors gives 1048576, and
    // partition offset 512 with 4096-byte sectors gives 2097152. The label "tool fat" is expected
    // back in capitals, while the exFAT one keeps its case.
    const Case cases[] = {
        {"udf", "--last-lba 1572863 --page-group 32 --erase-block 2048 --label 'TOOL UDF'", 3221225472ull, "0",
         "udf", "TOOL UDF", "geometry: P 2048 bytes, G 32 sectors, E 2048 sectors, N 1572863"},
        {"fat32", "--size 256M --label 'tool fat'", 268435456ull, "1048576", "vfat", "TOOL FAT",
         "partition start 2048, reserved 8"},
        {"fat32", "--size 1G --sector-size 4096 --first-lba 256", 1073741824ull, "0", "vfat", "", "area 2: sector 0"},
        {"exfat", "--size 256M --sector-size 4096 --label 'Tool exFAT'", 268435456ull, "2097152", "exfat",
         "Tool exFAT", "partition offset 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.arguments);
        // Each case reuses this name, so the image is removed at the end of the round; the next
        // size would otherwise be refused as an existing image of another size.
        const std::string image = dir / "tool.img";
        const fattest::ToolResult r =
            fattest::run(kivformat(std::string(c.format) + " " + fattest::quote(image) + " " + c.arguments + " --dump --stats"));
        // A failed run ends the whole test here, since the checks that follow need the image.
        ASSERT_EQ(r.rc, 0) << r.output;
        EXPECT_NE(r.output.find(c.dumped), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("written: "), std::string::npos) << r.output;
        struct stat st{};
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.size);
        // st_blocks counts units of 512 bytes. A 256 MiB image may therefore take up less than 32
        // MiB on disk.
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, c.size / 8) << "the image is not sparse";

        // -p probes the image itself rather than the cache, -O sets the byte offset where the file
        // system starts, and -o value prints the bare value without its name.
        const std::string probe = fattest::tool("blkid") + " -p -O " + c.offset + " -o value ";
        EXPECT_EQ(fattest::run(probe + "-s TYPE " + fattest::quote(image)).output, std::string(c.type) + "\n");
        const fattest::ToolResult label = fattest::run(probe + "-s LABEL " + fattest::quote(image));
        // With no label blkid is expected to print nothing at all, not even the newline that ends
        // a value.
        EXPECT_EQ(label.output, *c.label ? std::string(c.label) + "\n" : std::string()) << label.output;
        ::unlink(image.c_str());
    }
}

} // namespace
