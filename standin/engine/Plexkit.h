#pragma once

namespace standin
{

// The stand-in for the client's plexkit.dll does nothing but tell of the calls that it gets. Its export
// "SetPlexkitObserver" takes one of these.
struct PlexkitObserver
{
    void (*OnInit)(const void* engineTable, void* argument);
    void (*OnDeinit)();
};

} // namespace standin
