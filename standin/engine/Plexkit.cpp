#include "standin/engine/Plexkit.h"

namespace
{

standin::PlexkitObserver Observer;

// A driver has to carry on whatever these calls return.
constexpr int kFailure = -1;

} // namespace

extern "C"
{

void SetPlexkitObserver(const standin::PlexkitObserver* observer)
{
    Observer = *observer;
}

int InitPlexkit(const void* engineTable, void* argument)
{
    Observer.OnInit(engineTable, argument);
    return kFailure;
}

int DeinitPlexkit()
{
    Observer.OnDeinit();
    return kFailure;
}

} // extern "C"
