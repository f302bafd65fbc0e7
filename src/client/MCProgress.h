/*
 * Progress of a transfer and its pacing. MCProgress is what a transfer reports
 * to (a stage with its total, then the bytes done); MCProgressBar draws it on
 * a terminal as one line redrawn in place (bar, percentage, bytes, rate and
 * time left), at most a few times a second. MCPacer holds a transfer to a
 * given average rate by sleeping.
 *
 * Ownership: a progress object is borrowed by the transfer that reports to it;
 * the bar writes to a stream it does not own.
 * Thread-safety: each object is used by one thread at a time.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

class MCProgress {
public:
    virtual ~MCProgress() = default;
    /* A new stage ("upload", "verify" ...) of `total` bytes, `done` of them already done. */
    virtual void begin(const char *stage, uint64_t total, uint64_t done) = 0;
    virtual void update(uint64_t done) = 0;
    /* The stage is over (successfully or not). */
    virtual void end() = 0;
};

class MCProgressBar : public MCProgress {
public:
    static constexpr size_t LINE_SIZE = 160;  /* characters of one drawn line, terminator included */
    static constexpr uint32_t BAR_WIDTH = 24; /* characters of the bar itself */
    static constexpr int64_t REDRAW_MS = 200; /* least time between two redraws (milliseconds) */
    static constexpr size_t STAGE_MAX = 15;   /* characters of a stage name */

    explicit MCProgressBar(FILE *out) : myOut(out) {}

    void begin(const char *stage, uint64_t total, uint64_t done) override;
    void update(uint64_t done) override;
    void end() override;

    /*
     * One line: "stage [#####.....]  45%  450 MB / 1.00 GB  112 MB/s  0:05 left".
     * The rate counts the bytes moved since the stage began (`start` of them were
     * done then) over `seconds`; without a rate yet the time left reads "--:--".
     */
    static void format(char *line, size_t size, const char *stage, uint64_t done, uint64_t total,
                       uint64_t start, double seconds);

private:
    void draw(bool force);

    FILE *myOut;
    char myStage[STAGE_MAX + 1] = "";
    uint64_t myTotal = 0;
    uint64_t myStart = 0;
    uint64_t myDone = 0;
    bool myActive = false;
    std::chrono::steady_clock::time_point myBegan;
    std::chrono::steady_clock::time_point myLastDraw;
    size_t myLastWidth = 0;
};

class MCPacer {
public:
    /* Bytes per second; 0 = no limit. */
    explicit MCPacer(uint64_t bytesPerSecond);
    /* Counts moved bytes and sleeps while the average rate is above the limit. */
    void account(uint64_t bytes);

private:
    uint64_t myRate;
    uint64_t myMoved = 0;
    std::chrono::steady_clock::time_point myBegan;
};
