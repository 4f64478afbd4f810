#pragma once

// What callers have been given and not yet given back. Any thread may call these.

#include <pcsclite.h>

#include <cstddef>

namespace standin::pcsclite::ledger
{

// A context takes its handles with it.
void AddContext(SCARDCONTEXT context);
void RemoveContext(SCARDCONTEXT context);
void AddHandle(SCARDCONTEXT context, SCARDHANDLE card);
void RemoveHandle(SCARDHANDLE card);

// pcsc-lite forgets a cancel that finds no call waiting. One of our waits is many of its calls, and compares this
// count.
void AddCancel(SCARDCONTEXT context);
unsigned CountCancels(SCARDCONTEXT context);

void* Allocate(std::size_t size);
// False for memory that did not come from Allocate.
bool Free(const void* memory);

void AddStartedEvent();
void RemoveStartedEvent();
unsigned CountStartedEvents();

} // namespace standin::pcsclite::ledger
