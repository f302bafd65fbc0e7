/*
 * Formats and redraws a one-line terminal progress bar, and paces transfers by sleeping. begin()
 * records the stage, the starting count and the clock, then draws at once. update() stores the
 * count and redraws only when REDRAW_MS have passed since the last draw. end() forces a final draw
 * and moves to a new line. draw() builds its text with the static format(), which needs no
 * terminal. MCPacer compares the bytes moved with the time the rate allows and sleeps off any
 * lead.
 */
#include "MCProgress.h"

#include "CSThread.h"
#include "MCText.h"

#include <cstring>

namespace {

constexpr uint32_t SECONDS_PER_MINUTE = 60;
constexpr uint32_t SECONDS_PER_HOUR = 3600;
constexpr size_t TIME_TEXT_SIZE = 24;     /* characters of a time-left text, terminator included */
constexpr double MIN_RATE_SECONDS = 0.05; /* a rate measured over less time is not shown */

void formatTimeLeft(char *text, size_t size, double seconds) {
    // Negative seconds mean no rate is known yet; anything above 99 hours is shown as unknown too.
    if (seconds < 0 || seconds > 99.0 * SECONDS_PER_HOUR) {
        snprintf(text, size, "--:--");
        return;
    }
    // Rounds to the nearest second: 59.6 becomes 60, shown as "1:00"; 3725 is shown as "1:02:05".
    uint32_t whole = (uint32_t)(seconds + 0.5);
    if (whole >= SECONDS_PER_HOUR)
        snprintf(text, size, "%u:%02u:%02u", whole / SECONDS_PER_HOUR,
                 whole % SECONDS_PER_HOUR / SECONDS_PER_MINUTE, whole % SECONDS_PER_MINUTE);
    else
        snprintf(text, size, "%u:%02u", whole / SECONDS_PER_MINUTE, whole % SECONDS_PER_MINUTE);
}

double secondsSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
}

} // namespace

void MCProgressBar::format(char *line, size_t size, const char *stage, uint64_t done, uint64_t total,
                           uint64_t start, double seconds) {
    if (done > total)
        done = total;
    // Example: done 450 of 1000 gives 45 percent and 10 of the 24 cells, since 10.8 is truncated;
    // a zero total counts as complete.
    uint32_t percent = total ? (uint32_t)(done * 100.0 / (double)total) : 100;
    uint32_t filled = total ? (uint32_t)((double)done / (double)total * BAR_WIDTH) : BAR_WIDTH;
    char bar[BAR_WIDTH + 1];
    for (uint32_t i = 0; i < BAR_WIDTH; i++)
        bar[i] = i < filled ? '#' : '.';
    bar[BAR_WIDTH] = 0;

    char doneText[MC_BYTES_TEXT_SIZE], totalText[MC_BYTES_TEXT_SIZE], rateText[MC_BYTES_TEXT_SIZE];
    mc_format_bytes(doneText, sizeof(doneText), done);
    mc_format_bytes(totalText, sizeof(totalText), total);
    uint64_t moved = done > start ? done - start : 0;
    // Only bytes moved since begin() count, so a resumed stage does not report the resumed part as
    // speed. Under 0.05 s the rate stays 0, and both the rate and the time left read as unknown.
    double rate = seconds >= MIN_RATE_SECONDS ? (double)moved / seconds : 0;
    char left[TIME_TEXT_SIZE];
    formatTimeLeft(left, sizeof(left), rate > 0 ? (double)(total - done) / rate : -1);
    if (rate > 0)
        mc_format_bytes(rateText, sizeof(rateText), (uint64_t)rate);
    else
        snprintf(rateText, sizeof(rateText), "--");
    snprintf(line, size, "%-8s [%s] %3u%%  %s / %s  %s/s  %s left", stage, bar, percent, doneText, totalText,
             rateText, left);
}

void MCProgressBar::begin(const char *stage, uint64_t total, uint64_t done) {
    // Starting a stage while another is shown finishes the old line first.
    if (myActive)
        end();
    snprintf(myStage, sizeof(myStage), "%s", stage);
    myTotal = total;
    myStart = myDone = done;
    myBegan = std::chrono::steady_clock::now();
    myActive = true;
    draw(true);
}

void MCProgressBar::update(uint64_t done) {
    myDone = done;
    draw(false);
}

void MCProgressBar::end() {
    if (!myActive)
        return;
    draw(true);
    fputc('\n', myOut);
    fflush(myOut);
    myActive = false;
    myLastWidth = 0;
}

void MCProgressBar::draw(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && std::chrono::duration_cast<std::chrono::milliseconds>(now - myLastDraw).count() < REDRAW_MS)
        return;
    myLastDraw = now;
    char line[LINE_SIZE];
    format(line, sizeof(line), myStage, myDone, myTotal, myStart, secondsSince(myBegan));
    size_t width = strlen(line);
    /* Blanks cover what a longer previous line left behind. */
    fprintf(myOut, "\r%s%*s", line, (int)(myLastWidth > width ? myLastWidth - width : 0), "");
    fflush(myOut);
    myLastWidth = width;
}

MCPacer::MCPacer(uint64_t bytesPerSecond)
    : myRate(bytesPerSecond), myBegan(std::chrono::steady_clock::now()) {}

void MCPacer::account(uint64_t bytes) {
    if (!myRate)
        return;
    myMoved += bytes;
    // due is the number of seconds the moved bytes should take at the limit. Example: 2,000,000
    // bytes at 1,000,000 per second are due at 2 s; at 1.5 s elapsed the pacer sleeps 500 ms.
    double due = (double)myMoved / (double)myRate;
    double ahead = due - secondsSince(myBegan);
    if (ahead > 0)
        CSThread::sleep((uint32_t)(ahead * 1000.0));
}
