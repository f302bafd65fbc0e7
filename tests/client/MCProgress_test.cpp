#include "MCProgress.h"
#include "TestContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string line(const char *stage, uint64_t done, uint64_t total, uint64_t start, double seconds) {
    char text[MCProgressBar::LINE_SIZE];
    MCProgressBar::format(text, sizeof(text), stage, done, total, start, seconds);
    return text;
}

TEST(MCProgressBar, LineShowsBarBytesRateAndTimeLeft) {
    EXPECT_EQ(line("upload", 500000000, 1000000000, 0, 5.0),
              "upload   [############............]  50%  500 MB / 1.00 GB  100 MB/s  0:05 left");
    /* The rate counts only what moved in this run, not the part a resume skipped. */
    EXPECT_EQ(line("download", 600000000, 1000000000, 500000000, 10.0),
              "download [##############..........]  60%  600 MB / 1.00 GB  10.0 MB/s  0:40 left");
    EXPECT_EQ(line("verify", 1000000, 10000000000, 0, 1.0),
              "verify   [........................]   0%  1.00 MB / 10.0 GB  1.00 MB/s  2:46:39 left");
}

TEST(MCProgressBar, NoRateYetMeansNoTimeLeft) {
    EXPECT_EQ(line("upload", 0, 100, 0, 0.0),
              "upload   [........................]   0%  0 B / 100 B  --/s  --:-- left");
    EXPECT_EQ(line("upload", 50, 100, 50, 3.0),
              "upload   [############............]  50%  50 B / 100 B  --/s  --:-- left");
    /* Nothing to do is done. */
    EXPECT_EQ(line("verify", 0, 0, 0, 1.0),
              "verify   [########################] 100%  0 B / 0 B  --/s  --:-- left");
    /* More than the total (a file that grew) is shown as the total. */
    EXPECT_EQ(line("get", 150, 100, 0, 1.0),
              "get      [########################] 100%  100 B / 100 B  100 B/s  0:00 left");
}

TEST(MCProgressBar, DrawsInPlaceAndEndsTheLine) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        MCProgressBar bar(out);
        bar.begin("upload", 100, 0);
        bar.update(100);
        bar.end();
        bar.end();
    }
    fclose(out);
    std::string drawn(text, size);
    free(text);
    EXPECT_EQ(drawn.front(), '\r');
    EXPECT_EQ(drawn.back(), '\n');
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 1) << "a second end() draws nothing";
    EXPECT_NE(drawn.find("100%"), std::string::npos);
}

TEST(MCPacer, HoldsTheAverageRate) {
    auto start = std::chrono::steady_clock::now();
    MCPacer pacer(10 * 1000 * 1000);
    for (int i = 0; i < 10; i++)
        pacer.account(100 * 1000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.09) << "1 MB at 10 MB/s takes 0.1 s";
    EXPECT_LT(seconds, 5.0);

    start = std::chrono::steady_clock::now();
    MCPacer unlimited(0);
    unlimited.account(UINT64_MAX / 2);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

} // namespace
