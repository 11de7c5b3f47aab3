// Product table files: parsing, messages on stderr, search and release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "product_table.h"
#include "test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Each test writes a table file into its own temporary directory, reads it through load() and then
// looks at table_, count_ and err_. The table is a member and not a local, so TearDown still
// releases it when a failed ASSERT leaves the test body early.
class ProductTable : public testing::Test {
   protected:
    // A test that loaded nothing, or whose load gave no table, arrives here with a null table_,
    // which free_product_table has to accept; AbsentTableIsIgnored covers that case on its own.
    void TearDown() override { free_product_table(table_, count_); }

    // Binary mode and an explicit length put the content on disk byte for byte, including the NUL
    // bytes of the binary data case.
    std::string write(const std::string &name, const std::string &content) {
        std::string path = dir_ + "/" + name;
        std::FILE *fp = std::fopen(path.c_str(), "wb");
        EXPECT_NE(fp, nullptr);
        std::fwrite(content.data(), 1, content.size(), fp);
        std::fclose(fp);
        return path;
    }

    // Reads path; err_ gets everything written to stderr. stdout stays silent.
    void load(const std::string &path) {
        // Both captures start before the call and both are fetched below, since googletest allows
        // one active capture per stream: a load that left one open would abort the next load of
        // the same test.
        CaptureStdout();
        CaptureStderr();
        // A count no load should give, so the expectation of 0 in NoTableCases proves that the
        // reader sets the count on failure too.
        count_ = -7;
        // The previous pointer is overwritten without a release. A test may therefore load
        // repeatedly only while the earlier loads gave no table, as in NoTableCases.
        table_ = get_product_table(path.c_str(), &count_);
        err_ = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "");
    }

    const l2test::temp_dir tmp_;
    const std::string dir_ = tmp_.path();
    product_table_entry *table_ = nullptr;
    int32_t count_ = 0;
    std::string err_;
};

// Texts are compared by content and the two numbers with the few-ulp tolerance of EXPECT_FLOAT_EQ,
// so decimal input such as 0.001 need not convert to the very same bits.
void expect_entry(const product_table_entry &e, const char *t1, const char *name, const char *t3,
                  const char *t4, float v5, float v6, const char *t7, const char *t8) {
    EXPECT_STREQ(e.text_1, t1);
    EXPECT_STREQ(e.search_name, name);
    EXPECT_STREQ(e.text_3, t3);
    EXPECT_STREQ(e.text_4, t4);
    EXPECT_FLOAT_EQ(e.value_5, v5);
    EXPECT_FLOAT_EQ(e.value_6, v6);
    EXPECT_STREQ(e.text_7, t7);
    EXPECT_STREQ(e.text_8, t8);
}

TEST_F(ProductTable, EntriesInFileOrderBetweenComments) {
    // The lines starting with a lower-case letter, a blank and a digit each have eight fields, yet
    // they count as comments: no entry and no message. Only the lines with a capital in the first
    // column become entries, three of the nine.
    load(write("t.txt",
               "# product table\n"
               "\n"
               "Chl:chlor_a:mg m^-3:float:0.001:100:log:Chlorophyll concentration\n"
               "lower-case line: ignored:a:b:1:2:c:d\n"
               " Space:first:a:b:1:2:c:d\n"
               "9digit:first:a:b:1:2:c:d\n"
               "Sst:sst: deg C :f 32:-2.5e0:45.25:lin: Sea surface temperature \n"
               "# trailing comment\n"
               "Kd:Kd_490:m^-1:float:abc:6:lin:last line without newline"));
    EXPECT_EQ(err_, "");
    ASSERT_NE(table_, nullptr);
    ASSERT_EQ(count_, 3);
    expect_entry(table_[0], "Chl", "chlor_a", "mg m^-3", "float", 0.001f, 100.0f, "log",
                 "Chlorophyll concentration");
    // Blanks next to a separator belong to the field, so " deg C " keeps both of its own. The
    // number field accepts an exponent: -2.5e0 reads as -2.5.
    expect_entry(table_[1], "Sst", "sst", " deg C ", "f 32", -2.5f, 45.25f, "lin",
                 " Sea surface temperature ");
    // A field that is not a number reads as 0.
    expect_entry(table_[2], "Kd", "Kd_490", "m^-1", "float", 0.0f, 6.0f, "lin", "last line without newline");
}

TEST_F(ProductTable, SeparatorRunsAndColonsInTheLastField) {
    // Between the first seven fields a run of colons counts as one separator, so no field there
    // can be empty: B::two gives "B" and "two". The eighth field is the rest of the line and may
    // hold colons itself.
    load(write("t.txt",
               "A:one:c:d:1:2:g:ratio a:b, see: notes\n"
               "B::two:c:::d:1:2:g:h\n"
               "C:three:c:d:1:2:g:::h::i:\n"));
    EXPECT_EQ(err_, "");
    ASSERT_EQ(count_, 3);
    expect_entry(table_[0], "A", "one", "c", "d", 1, 2, "g", "ratio a:b, see: notes");
    expect_entry(table_[1], "B", "two", "c", "d", 1, 2, "g", "h");
    // The colons in front of the eighth field are dropped and those after its first character
    // stay: "g:::h::i:" gives "g" and "h::i:".
    expect_entry(table_[2], "C", "three", "c", "d", 1, 2, "g", "h::i:");
}

TEST_F(ProductTable, ShortLinesAreSkippedWithTheirLineNumber) {
    const std::string path = write("t.txt",
                                   "# header\n"
                                   "A:one:c:d:1:2:g:h\n"
                                   "B:short:c:d:1:2:g\n"
                                   "C:empty8:c:d:1:2:g:\n"
                                   "D:only8colons:c:d:1:2:g::::\n"
                                   "E:two:c:d:1:2:g:h\n"
                                   "F\n");
    load(path);
    EXPECT_EQ(err_,
              "get_product_table - line 3 of \"" + path + "\" has fewer than eight fields; skipped.\n" +
                  "get_product_table - line 4 of \"" + path + "\" has fewer than eight fields; skipped.\n" +
                  "get_product_table - line 5 of \"" + path + "\" has fewer than eight fields; skipped.\n" +
                  "get_product_table - line 7 of \"" + path + "\" has fewer than eight fields; skipped.\n");
    ASSERT_EQ(count_, 2);
    EXPECT_STREQ(table_[0].search_name, "one");
    EXPECT_STREQ(table_[1].search_name, "two");
    EXPECT_STREQ(table_[1].text_8, "h");
}

TEST_F(ProductTable, LongLinesAreReadInPiecesOf1023) {
    // The head has 16 characters, so 1007 fill characters bring the first piece to exactly 1023.
    const std::string head = "A:one:c:d:1:2:g:";
    const std::string tail8(1023 - head.size(), 'x');
    // The piece ends at 1023 characters; the remainder is a line of its own:
    // here an entry, then (on the next physical line) a short remainder.
    const std::string second = "Z:two:c:d:3:4:g:rest";
    const std::string third_head = "B:three:c:d:1:2:g:";
    const std::string third_fill(1023 - third_head.size(), 'y');
    // The file has two physical lines but four pieces. The last one, "Qshort", starts with a
    // capital and so is tried as an entry instead of being passed over as a comment.
    const std::string path =
        write("t.txt", head + tail8 + second + "\n" + third_head + third_fill + "Qshort\n");
    load(path);
    EXPECT_EQ(err_, "get_product_table - line 2 of \"" + path + "\" has fewer than eight fields; skipped.\n");
    ASSERT_EQ(count_, 3);
    EXPECT_EQ(std::string(table_[0].text_8), tail8);
    expect_entry(table_[1], "Z", "two", "c", "d", 3, 4, "g", "rest");
    EXPECT_EQ(std::string(table_[2].text_8), third_fill);
}

struct failure_case {
    const char *what;
    const char *kind;  // "file" (content written), "missing", "dir"
    std::string content;
    // Used as the format of snprintf with the path as its only argument, so it must contain
    // exactly one %s and no other conversion.
    const char *message;  // %s: the path
};

TEST_F(ProductTable, NoTableCases) {
    // The binary content needs its length of 28, because construction from the bare literal would
    // stop at the first NUL. Its literal is split after \x7f since the E that follows would be
    // read as another hex digit. The valid entry in front does not save the file: no table is
    // expected at all.
    const failure_case cases[] = {
        {"comments only", "file", "# one\nlower:a:b:c:1:2:g:h\n\n",
         "get_product_table - no entries found in file \"%s\"\n"},
        {"empty file", "file", "", "get_product_table - no entries found in file \"%s\"\n"},
        {"missing file", "missing", "", "get_product_table - product table \"%s\" not found.\n"},
        {"directory", "dir", "", "get_product_table - could not read product table \"%s\".\n"},
        {"binary data", "file",
         std::string("A:b:c:d:1:2:g:h\n\x7f"
                     "ELF\0\0\x01:x:y\n",
                     28),
         "get_product_table - product table \"%s\" is not a text file.\n"},
    };
    int n = 0;
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh name per case keeps the missing file missing; for that kind neither branch below
        // creates anything.
        const std::string name = "case" + std::to_string(n++);
        std::string path = dir_ + "/" + name;
        if (std::string(c.kind) == "file") path = write(name, c.content);
        if (std::string(c.kind) == "dir") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        load(path);
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, path.c_str());
        EXPECT_EQ(err_, expected);
        // Besides checking the result, a null table here means that the next load() overwrites
        // nothing that needed releasing.
        EXPECT_EQ(table_, nullptr);
        EXPECT_EQ(count_, 0);
    }
}

TEST_F(ProductTable, SearchFindsTheFirstExactMatch) {
    // chlor_a occurs twice, at 0 and 2, and the lower index must win. The name has to match as a
    // whole and in case, so "chlor" and "SST" are not found.
    load(write("t.txt",
               "A:chlor_a:c:d:1:2:g:first\n"
               "B:sst:c:d:1:2:g:h\n"
               "C:chlor_a:c:d:1:2:g:second\n"));
    ASSERT_EQ(count_, 3);
    EXPECT_EQ(search_product_table(table_, count_, "chlor_a"), 0);
    EXPECT_EQ(search_product_table(table_, count_, "sst"), 1);
    EXPECT_EQ(search_product_table(table_, count_, "SST"), -1);
    EXPECT_EQ(search_product_table(table_, count_, "chlor"), -1);
    EXPECT_EQ(search_product_table(table_, 1, "sst"), -1);  // only the first entries are searched
    EXPECT_EQ(search_product_table(table_, 0, "chlor_a"), -1);
    EXPECT_EQ(search_product_table(table_, -3, "chlor_a"), -1);
    EXPECT_EQ(search_product_table(table_, count_, nullptr), -1);
    EXPECT_EQ(search_product_table(nullptr, 3, "sst"), -1);
}

TEST(ProductTableFree, AbsentTableIsIgnored) {
    // The count must not be trusted without a table: with 5 entries announced and a null pointer,
    // nothing may be dereferenced.
    free_product_table(nullptr, 5);
    free_product_table(nullptr, 0);
}

TEST(ProductTableSearch, EntriesWithoutName) {
    // Value initialisation leaves search_name null in entry 0, and the search has to step over it
    // to reach entry 1. The entries live on the stack, so they are not handed to
    // free_product_table.
    product_table_entry entries[2] = {};
    char name[] = "x";
    entries[1].search_name = name;
    EXPECT_EQ(search_product_table(entries, 2, "x"), 1);
}

}  // namespace
