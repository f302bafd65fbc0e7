/*
 * The program's entry: binds the main thread's context, picks the run by the
 * first argument, and keeps every exception inside its outermost try frame.
 */
#include "Service_merq.h"
#include "merq_daemon.h"

#include "CSException.h"
#include "CSProcess.h"
#include "CSThread.h"

#include <cstdio>

namespace {

/* The one place where the first argument chooses the run: the service's
 * commands "install", "remove" and "S" (in any case); every other argument
 * list is the console run. */
int dispatch(int argc, char **argv) {
    if (argc > 1) {
        if (MERQService::isCommand(argv[1], "install"))
            return MERQService::install(argc, argv);
        if (MERQService::isCommand(argv[1], "remove"))
            return MERQService::remove();
        if (MERQService::isCommand(argv[1], "S"))
            return MERQService::serviceMain(argc, argv);
    }
    return consoleMain(argc, argv);
}

} // namespace

int main(int argc, char **argv) {
    /* Throws need a thread context, from option parsing on. */
    if (!CSThread::startUp()) {
        fputs("CSThread::startUp() failed.\n", stderr);
        return 1;
    }
    int status = 1;
    {
        try_(a) {
            status = dispatch(argc, argv);
        }
        catch_(a) {
            CSException::logException();
            status = 1;
        }
    }
    CSProcess::setStopTarget(nullptr);
    CSThread::shutDown();
    return status;
}
