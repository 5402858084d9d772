/*
 * Keeps the latest health record behind a mutex, copied whole in both directions so that no reader
 * gets a mix of two publications, and remembers a start time.
 */
#include "state/health.h"

#include <pthread.h>

#include <ctime>

namespace state {

namespace {

pthread_mutex_t healthLock = PTHREAD_MUTEX_INITIALIZER;
CardFlowHealth published;

int64_t utcMsNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void publishCardFlowHealth(const CardFlowHealth &health)
{
    pthread_mutex_lock(&healthLock);
    published = health;
    pthread_mutex_unlock(&healthLock);
}

CardFlowHealth readCardFlowHealth()
{
    pthread_mutex_lock(&healthLock);
    const CardFlowHealth copy = published;
    pthread_mutex_unlock(&healthLock);
    return copy;
}

int64_t processStartMs()
{
    // Initialised once even when several threads make the first call together.
    static const int64_t start = utcMsNow();
    return start;
}

}  // namespace state
