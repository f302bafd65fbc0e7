/*
 * A set of sockets waited on together: one wait reports every member that has
 * input (or whose peer has closed), so a server can keep its idle connections
 * without a thread blocked on each.
 *
 * A member is registered with a tag of the caller's choosing (not null), which
 * a wait hands back. A connection is armed for one report: once reported it stays
 * in the set but is not reported again until it is armed anew. A listening
 * socket is reported while connections wait on it, as long as it is enabled.
 * The set does not own its members: the caller removes a member (or closes
 * its socket) before the socket goes away, and keeps the tag valid until then.
 *
 * Thread-safety: every operation may be called from any thread, also while
 * another thread waits; only one thread should wait at a time, since a report
 * goes to one waiter.
 */
#pragma once

#include "CSObject.h"

#include <atomic>
#include <cstdint>

class CSSocket;

class CSSocketSet : public CSRefObject {
public:
    ~CSSocketSet() override;
    /* An empty set; the caller owns the reference. */
    static CSSocketSet *newSet();

    /* Registers a connection, armed for one report of input. */
    void add(CSSocket *socket, void *tag);
    /* Arms a registered connection for its next report of input. */
    void rearm(CSSocket *socket, void *tag);
    /* Registers a listening socket, enabled. */
    void addListener(CSSocket *listener, void *tag);
    /* Enables or disables the reports of a registered listening socket. */
    void enableListener(CSSocket *listener, void *tag, bool enabled);
    /* Takes a member out; a report not yet collected is dropped with it. */
    void remove(CSSocket *socket);

    /*
     * Waits until members are ready, at most `milliseconds` (negative: no
     * limit), and stores up to `capacity` of their tags. Returns how many were
     * stored: 0 after the time-out or a signal. Once the set is interrupted,
     * every wait returns at once, with the members that happen to be ready.
     */
    uint32_t wait(void **tags, uint32_t capacity, int32_t milliseconds);
    /* Makes every wait, the present one and all later ones, return at once. */
    void interrupt();
    bool isInterrupted() const { return myInterrupted.load(); }

private:
    CSSocketSet() = default;
    void control(int operation, CSSocket *socket, uint32_t events, void *tag);

    int myHandle = -1;
    int myWakeHandle = -1;
    std::atomic<bool> myInterrupted{false};
};
